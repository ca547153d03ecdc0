/*
 * Turns the command line into a RunMode, steps that state once per timer tick, and words the
 * messages and platform choice of an unattended run. ParseAutoOption sets AutoState and AutoCount;
 * TickAutoMode then changes the same two fields and hands back what its caller must carry out,
 * touching no widget itself. The other functions keep no state: they work from their arguments
 * alone, so environment values and the parts of a Qt message are passed in.
 */
#include "app/automode.h"

#include <cstdint>

#include "platform/convert.h"
#include "platform/terminaltext.h"

namespace adjust {

void ParseAutoOption(const std::vector<std::string>& arguments, RunMode& mode) {
    if (arguments.size() != 2) {
        return;
    }
    const std::string& option = arguments[1];
    if (option.size() < 2 || option[0] != '-' || (option[1] != 's' && option[1] != 'S')) {
        return;
    }
    mode.AutoState = 1;
    mode.AutoCount = 0;
    // Unsigned arithmetic wraps modulo 2^32, which keeps exactly the low 32
    // bits of a number of any length; the conversion to a signed value is
    // two's complement (well defined since C++20).
    std::uint32_t value = 0;
    bool anyDigit = false;
    for (std::size_t i = 2; i < option.size() && option[i] >= '0' && option[i] <= '9'; ++i) {
        value = value * 10U + static_cast<std::uint32_t>(option[i] - '0');
        anyDigit = true;
    }
    if (anyDigit) {
        // "-s4294967301" leaves 5 here, since 4294967301 - 2^32 = 5, while "-s2147483648" turns
        // into the lowest negative value and so counts as 0.
        const auto count = static_cast<std::int32_t>(value);
        mode.AutoCount = count < 0 ? 0 : count;
    }
}

std::string CountdownCaption(int secondsLeft) {
    return std::string(kStartCaption) + " (残り " + IntToStr(secondsLeft) + " 秒)";
}

AutoTick TickAutoMode(RunMode& mode) {
    AutoTick tick;
    if (mode.AutoState == 1) {
        // The count falls before it is tested: "-s3" shows 2, then 1, and starts on the third
        // tick. A plain "-s" begins at 0, falls to -1 and starts on the first tick without a new
        // caption.
        --mode.AutoCount;
        if (mode.AutoCount > 0) {
            tick.caption = CountdownCaption(mode.AutoCount);
        } else if (mode.AutoCount == 0) {
            tick.caption = kStartCaption;
        }
        if (mode.AutoCount <= 0) {
            // State and count change in the same tick that asks for the start, so the next tick
            // takes the watchdog branch and the start is asked for once.
            mode.AutoState = 2;
            mode.AutoCount = kWatchdogSeconds;
            tick.start = true;
        }
    } else if (mode.AutoState == 2) {
        --mode.AutoCount;
        // With kWatchdogSeconds at 10, the tenth tick after the start sets this. It stays set on
        // later ticks, because the count keeps falling.
        tick.finish = mode.AutoCount <= 0;
    }
    return tick;
}

std::string NoStepLine(const NoStepReason& reason, std::string_view keyword) {
    using Kind = NoStepReason::Kind;
    constexpr const char* kCouldNotRead = "時刻を読めませんでした: ";
    switch (reason.kind) {
        case Kind::DialupDown:
            return "ダイヤルアップ接続されていないので、取得せずに終了します";
        case Kind::NoReply:
            return kCouldNotRead + (reason.detail.empty() ? std::string("応答が届きませんでした")
                                                          : "応答が届きませんでした: " +
                                                                PrintableText(reason.detail));
        case Kind::Unanswered:
            return kCouldNotRead + PrintableText(reason.detail);
        case Kind::NoAgreement:
            return "過半数のサーバーの時刻が一致しないので、時刻を合わせずに終了します";
        default:
            break;
    }
    // The kinds that reach this point end with the reply's first line quoted. The keyword text is
    // the last fallback, so a kind added without a branch of its own would get it.
    std::string what;
    if (reason.kind == Kind::ProxyLogin) {
        what = "プロキシがログインを求めています";
    } else if (reason.kind == Kind::ProxyFailed) {
        what = "プロキシが転送に失敗しました";
    } else {
        what = reason.kind == Kind::NoDate ? std::string("応答に使える Date ヘッダーがありません")
                                           : "応答に keyword \"" + PrintableText(keyword) +
                                                 "\" と、その後 40 バイト以内の時刻がありません";
        // Both notes qualify a failed search of the reply, and one line can carry both.
        if (reason.tooLong) {
            what += "。応答は " + IntToStr(static_cast<std::int64_t>(kReplyBufferSize - 1)) +
                    " バイトを超え、残せなかった部分にあったのかもしれません";
        }
        if (reason.stillComing) {
            what += "。応答はまだ届いている途中でした";
        }
    }
    const std::string first =
        reason.statusLine.empty() ? std::string("（空）") : PrintableText(reason.statusLine);
    return kCouldNotRead + what + "。応答の 1 行目: " + first;
}

bool IsUnattended(const std::vector<std::string>& arguments) {
    RunMode mode;
    ParseAutoOption(arguments, mode);
    return mode.AutoState != 0;
}

bool NamesNoDisplay(const char* qpaPlatform, const char* display, const char* waylandDisplay) {
    const auto set = [](const char* value) { return value != nullptr && *value != '\0'; };
    return !set(qpaPlatform) && !set(display) && !set(waylandDisplay);
}

std::optional<std::string> UnattendedPlatform(const char* qpaPlatform, const char* display,
                                              const char* waylandDisplay) {
    if (!NamesNoDisplay(qpaPlatform, display, waylandDisplay)) {
        return std::nullopt;
    }
    return "offscreen";
}

bool IsPlatformChatter(bool criticalOrFatal, std::string_view category, std::string_view message) {
    if (criticalOrFatal) {
        return false;
    }
    // The dot in the prefix keeps out a category such as "qt.qpainter", which merely begins with
    // the same letters.
    if (category == "qt.qpa" || category.starts_with("qt.qpa.")) {
        return true;
    }
    return category == "default" && (message.starts_with("This plugin does not support ") ||
                                     message.starts_with("QStandardPaths: XDG_RUNTIME_DIR"));
}

}  // namespace adjust
