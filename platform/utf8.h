// Text between Qt and our byte strings, which hold UTF-8.
#pragma once

#include <QString>
#include <string>
#include <string_view>

namespace adjust {

inline std::string ToUtf8(const QString& text) {
    return text.toUtf8().toStdString();
}

// Bytes that are not UTF-8 become the replacement character.
inline QString FromUtf8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace adjust
