#pragma once
// The install of a list package: a package whose archive holds complete
// firmware packages again, installed one after the other, each with its own
// decryption, unpacking and signature check.

#include <string>
#include <vector>

// Installs the sub-packages named in `list` ("/var/" + name in the archive),
// those with "mcu" anywhere in their path first, the rest in archive order.
// `list` is reordered in place (under g_upgrade_mutex when it is
// g_file_list). Controller images are downloaded without a reboot; a
// download that fails after all its tries does not stop the list. 0 once
// every sub-package was handled (or the list is empty), -1 at the first
// sub-package that cannot be unpacked or fails verification; the ones before
// it stay installed, its own unpacked files are removed and the ones after
// it are not touched.
int upgrade_list(std::vector<std::string>& list);
