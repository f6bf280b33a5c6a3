#include "debug_output.h"

#include <QDebug>
#include <QString>

void debugLine(const std::string& text) { qDebug().noquote() << QString::fromLocal8Bit(text.c_str()); }
