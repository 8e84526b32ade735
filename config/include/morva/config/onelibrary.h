// The application's device-library options: the pass phrase its databases are keyed with, the
// one the device format's players open their databases with (64 lower-case letters and digits).
// It is the setting's value, not a secret of the program: src/onelibrary checks its form before
// every use and passes it only to the key statement, never to a log or a reply.
#pragma once

namespace morva::config {

inline constexpr const char* kOneLibraryPassPhrase = "r8gddnr4k847830ar6cqzbkk0el6qytmb3trbbx805jm74vez64i5o8fnrqryqls";

}  // namespace morva::config
