// The helper run from the event loop, as the window runs it for a manual
// step: starting it never waits for its end, which is read when it comes,
// and one that does not end is killed at its bound. Stand-in scripts take the
// helper's place; nothing here sets the clock.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clock/clockway.h"
#include "clock/helperwatch.h"
#include "clock/helperway.h"
#include "platform/errorreport.h"
#include "platform/exception.h"

namespace adjust {
namespace {

bool WaitUntil(const std::function<bool()>& done, int ms) {
    QElapsedTimer waited;
    waited.start();
    while (!done() && waited.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return done();
}

std::string Script(const QTemporaryDir& dir, const std::string& name, const std::string& body) {
    const std::string path = dir.filePath(QString::fromStdString(name)).toStdString();
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
}

TEST(WatchSetTimeHelper, NeverWaitsAndReadsTheEndFromTheEventLoop) {
    QTemporaryDir dir;
    struct Row {
        const char* name;
        std::string body;
        bool exited, timedOut;
        int status;
    };
    const Row rows[] = {
        {"set", "sleep 0.3; exit 0", true, false, 0},
        {"not permitted", "sleep 0.3; exit 4", true, false, 4},
        {"refused: open file", "exit 6", true, false, 6},
        {"hangs", "exec sleep 30", false, true, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QObject owner;
        std::optional<HelperRun> run;
        QElapsedTimer took;
        took.start();
        WatchSetTimeHelper(Script(dir, "standin", row.body), 5, 1000, &owner,
                           [&run](HelperRun r) { run = r; });
        EXPECT_LT(took.elapsed(), 200) << "it waited for the helper";
        EXPECT_FALSE(run.has_value()) << "answered before returning";
        ASSERT_TRUE(WaitUntil([&run] { return run.has_value(); }, 5000));
        EXPECT_EQ(run->startError, 0);
        EXPECT_EQ(run->exited, row.exited);
        EXPECT_EQ(run->timedOut, row.timedOut);
        EXPECT_EQ(run->status, row.status);
        if (row.timedOut) {
            EXPECT_GE(took.elapsed(), 1000);
            EXPECT_LT(took.elapsed(), 3000);
        }
    }
    std::optional<HelperRun> missing;
    QObject owner;
    WatchSetTimeHelper(dir.filePath(QStringLiteral("none")).toStdString(), 5, 1000, &owner,
                       [&missing](HelperRun r) { missing = r; });
    ASSERT_TRUE(missing.has_value()) << "a failed start is answered at once";
    EXPECT_EQ(missing->startError, ENOENT);
}

// The owner's callback runs as an event of the loop: what it throws goes to
// the error report, as from every other event, and never crosses the loop.
TEST(WatchSetTimeHelper, WhatTheCallbackThrowsGoesToTheErrorReport) {
    QTemporaryDir dir;
    std::vector<std::string> reported;
    struct Restore {
        ErrorSink previous;
        ~Restore() { SetErrorSink(std::move(previous)); }
    } restore{SetErrorSink([&reported](const std::string& m) { reported.push_back(m); })};
    struct Row {
        const char* name;
        std::string body;
    };
    const Row rows[] = {
        {"the helper's end", "exit 0"},
        {"the bound", "exec sleep 30"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        reported.clear();
        QObject owner;
        bool called = false;
        WatchSetTimeHelper(Script(dir, "standin", row.body), 5, 300, &owner,
                           [&called, &row](HelperRun) {
                               called = true;
                               throw Exception(std::string("callback failed: ") + row.name);
                           });
        EXPECT_TRUE(WaitUntil([&called] { return called; }, 5000));
        // The loop goes on after it.
        bool later = false;
        QTimer::singleShot(0, [&later] { later = true; });
        EXPECT_TRUE(WaitUntil([&later] { return later; }, 1000));
        EXPECT_EQ(reported, std::vector<std::string>{std::string("callback failed: ") + row.name});
    }
}

// The window's helper way with that runner: a manual step returns at once and
// reports later; an unattended one still waits (bounded) and reports before
// it returns.
TEST(WatchSetTimeHelper, AManualStepOfTheHelperWayDoesNotBlock) {
    QTemporaryDir dir;
    const std::string path = Script(dir, "adjust-settime", "sleep 0.5; exit 0");
    QObject owner;
    HelperWay way(path, nullptr,
                  [&owner](const std::string& p, long long offsetMs,
                           std::function<void(HelperRun)> finished) {
                      WatchSetTimeHelper(p, offsetMs, HelperWay::kTimeoutMs, &owner,
                                         std::move(finished));
                  });
    for (const bool unattended : {false, true}) {
        SCOPED_TRACE(unattended ? "unattended" : "manual");
        std::optional<StepResult> result;
        QElapsedTimer took;
        took.start();
        way.Step({5'000'000, unattended}, [&result](StepResult r) { result = std::move(r); });
        EXPECT_EQ(result.has_value(), unattended);
        EXPECT_EQ(took.elapsed() < 300, !unattended) << took.elapsed() << " ms";
        ASSERT_TRUE(WaitUntil([&result] { return result.has_value(); }, 5000));
        EXPECT_EQ(result->kind, StepResult::Kind::Set) << result->reason;
    }
}

}  // namespace
}  // namespace adjust
