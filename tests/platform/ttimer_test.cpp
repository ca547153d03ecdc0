// The timer component: its tick is posted by the Qt timer and run from the
// event loop. A tick that waits in the queue when the timer is enabled or
// disabled again is dropped, and must leave nothing behind that stops the
// ticks after it. An event filter on the timer sees the posted tick just
// before it runs: the one moment a test can act while it is queued.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QObject>
#include <QTimer>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/errorreport.h"
#include "platform/exception.h"
#include "platform/ttimer.h"
#include "support/loopback.h"

namespace adjust {
namespace {

using test::WaitUntil;

// Runs `act` once, when the first posted tick is about to be delivered.
class OnQueuedTick final : public QObject {
public:
    explicit OnQueuedTick(std::function<void()> act) : act_(std::move(act)) {}
    int seen = 0;

protected:
    bool eventFilter(QObject* /*watched*/, QEvent* event) override {
        // The tick is the timer's only event of a registered type.
        if (event->type() >= QEvent::User && seen++ == 0) {
            act_();
        }
        return false;
    }

private:
    std::function<void()> act_;
};

TEST(TTimer, ReEnablingWhileATickIsQueuedKeepsTheTicksComing) {
    TTimer timer;
    timer.SetInterval(10);
    int ticks = 0;
    timer.OnTimer = [&ticks] { ++ticks; };
    OnQueuedTick reEnable([&timer] { timer.SetEnabled(true); });
    timer.installEventFilter(&reEnable);
    timer.SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&reEnable] { return reEnable.seen > 0; }, 5000));
    EXPECT_EQ(ticks, 0) << "the tick queued before the restart ran";
    // The period starts afresh, and the ticks go on.
    EXPECT_TRUE(WaitUntil([&ticks] { return ticks >= 3; }, 5000)) << ticks << " ticks";
    EXPECT_TRUE(timer.Enabled());
}

TEST(TTimer, DisablingWhileATickIsQueuedDropsItAndEnablingStartsAgain) {
    TTimer timer;
    timer.SetInterval(10);
    int ticks = 0;
    timer.OnTimer = [&ticks] { ++ticks; };
    OnQueuedTick disable([&timer] { timer.SetEnabled(false); });
    timer.installEventFilter(&disable);
    timer.SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&disable] { return disable.seen > 0; }, 5000));
    QCoreApplication::processEvents();
    EXPECT_FALSE(timer.Enabled());
    EXPECT_FALSE(WaitUntil([&ticks] { return ticks > 0; }, 100)) << "a tick after disabling";
    timer.SetEnabled(true);
    EXPECT_TRUE(WaitUntil([&ticks] { return ticks >= 2; }, 5000)) << ticks << " ticks";
}

// A handler that opens an error box runs the box's loop inside the tick: the
// ticks after it run inside that loop, as the watchdog needs.
TEST(TTimer, TicksGoOnInsideALoopThatATickRuns) {
    TTimer timer;
    timer.SetInterval(10);
    int ticks = 0;
    int insideTheLoop = 0;
    bool inLoop = false;
    timer.OnTimer = [&] {
        ++ticks;
        if (inLoop) {
            ++insideTheLoop;
            return;
        }
        if (ticks == 1) {
            inLoop = true;
            QEventLoop loop;
            QTimer::singleShot(300, &loop, &QEventLoop::quit);
            loop.exec();
            inLoop = false;
        }
    };
    timer.SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&ticks, &inLoop] { return ticks > 1 && !inLoop; }, 5000));
    EXPECT_GE(insideTheLoop, 3);
}

TEST(TTimer, WhatATickThrowsGoesToTheErrorReportAndTheTicksGoOn) {
    std::vector<std::string> reported;
    struct Restore {
        ErrorSink previous;
        ~Restore() { SetErrorSink(std::move(previous)); }
    } restore{SetErrorSink([&reported](const std::string& m) { reported.push_back(m); })};
    TTimer timer;
    timer.SetInterval(10);
    int ticks = 0;
    timer.OnTimer = [&ticks] {
        if (++ticks == 1) {
            throw EConvertError("'x' は整数ではありません");
        }
    };
    timer.SetEnabled(true);
    EXPECT_TRUE(WaitUntil([&ticks] { return ticks >= 3; }, 5000)) << ticks << " ticks";
    EXPECT_EQ(reported, std::vector<std::string>{"'x' は整数ではありません"});
}

}  // namespace
}  // namespace adjust
