// Device identity.
#pragma once

constexpr int version_info_len = 19;  // 16-character prefix, the device code, a zero

// Builds the identity string from the device code file: the prefix followed by the code's
// characters ("00" when the file cannot be opened). A code whose value is 0, or a missing
// file, also copies the application to the update file name. Never fails; returns a static
// buffer that lives as long as the process. Main thread, once at start-up.
const char *check_dev_version();
