// Lines for a terminal. Standard output (the run log) and standard error (the
// error box's texts, why an unattended run ended) carry bytes of the server,
// of a proxy and of the settings; a terminal takes control bytes among them
// as commands (ESC c resets it, ESC ] sets its title, a C1 CSI moves the
// cursor). Every line this program writes to either stream goes through
// WriteTerminalLine, so that what arrives is text and one line of it.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace adjust {

// Printable ASCII and whole UTF-8 characters as they stand; every other byte
// (C0 controls, DEL, a cut or broken sequence, and the C1 controls U+0080 to
// U+009F, whose two bytes are escaped each) as \xNN.
std::string PrintableText(std::string_view bytes);

// Writes PrintableText(line) and a line end to `stream`, then flushes it. A
// stream that is closed or fails loses the line only: the window shows it.
void WriteTerminalLine(std::FILE* stream, std::string_view line);

}  // namespace adjust
