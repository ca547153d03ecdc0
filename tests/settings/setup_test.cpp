// The tool's keys: what a file says, read as the window needs it, and what the
// save writes back.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "settings/setup.h"
#include "tempfolder.h"

namespace adjust {
namespace {

using test::ReadBytes;
using test::TempFolder;

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(SetupKeys, MissingKeysTakeTheTablesDefaultsAndValuesMatchInAnyCase) {
    const TempFolder folder;
    const std::string path = folder / "adjust.dat";
    const SetupValues defaults = ReadSetup(path, "http://time.test/");
    EXPECT_TRUE(defaults.dialup);
    EXPECT_FALSE(defaults.proxy);
    EXPECT_EQ(defaults.host, "");
    EXPECT_EQ(defaults.port, "8080");
    EXPECT_EQ(defaults.adjust, "0");
    EXPECT_EQ(defaults.url, "http://time.test/");
    EXPECT_EQ(defaults.keyword, "Date.parse");
    EXPECT_FALSE(defaults.dateSource);

    WriteFile(path, "[setup]\r\ntype=DialUp\r\nproxy=ON\r\nsource=Date\r\n");
    const SetupValues mixed = ReadSetup(path, "");
    EXPECT_TRUE(mixed.dialup);
    EXPECT_TRUE(mixed.proxy);
    EXPECT_TRUE(mixed.dateSource);

    WriteFile(path, "[setup]\r\ntype=isdn\r\nproxy=yes\r\nsource=header\r\n");
    const SetupValues other = ReadSetup(path, "");
    EXPECT_FALSE(other.dialup) << "anything but dialup is always-on";
    EXPECT_FALSE(other.proxy);
    EXPECT_FALSE(other.dateSource);
}

TEST(SetupKeys, SaveWritesTheSavedKeysInTheTablesOrderAndSpelling) {
    const TempFolder folder;
    const std::string path = folder / "adjust.dat";
    WriteFile(path, "[setup]\r\nurl=http://mine.test/\r\nsource=date\r\n");
    SetupValues setup;
    setup.dialup = false;
    setup.proxy = true;
    setup.host = "proxy.test";
    setup.port = "3128";
    setup.adjust = "-2";
    setup.url = "http://other.test/";  // never saved
    int error = -1;
    ASSERT_EQ(SaveSetup(path, setup, error), 0);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(ReadBytes(path),
              "[setup]\r\nurl=http://mine.test/\r\nsource=date\r\ntype=lan\r\nproxy=on\r\n"
              "host=proxy.test\r\nport=3128\r\nadjust=-2\r\n");
}

}  // namespace
}  // namespace adjust
