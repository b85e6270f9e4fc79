#pragma once
// The one way a role tells its user something on stderr: failures to listen
// or to save, refused starts, a worker that cannot go on. One line each,
// behind the program's name; never a password, key, PIN or session key.
// Everything else is a debug line in its folder's logging category.

#include <QString>

namespace kolvo {

// Program name in front of every reported line.
inline constexpr const char *ReportPrefix = "kolvo-host";

void reportToUser(const QString &aText);

} // namespace kolvo
