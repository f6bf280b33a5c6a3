/*
 * Sends each line through qDebug without quotes, decoded from UTF-8.
 */
#include "debug_output.h"

#include <QDebug>
#include <QString>

void debugLine(const std::string& text) { qDebug().noquote() << QString::fromUtf8(text.c_str()); }
