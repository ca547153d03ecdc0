/*
 * Checks how GetDialupState turns the raw states of the RAS links into one code, and how
 * GetRasConnState reads the raw state of a single handle, both against a fake service. WithLinks
 * builds that fake with one link per listed state, where std::nullopt stands for a link whose
 * status query fails. The fake also records the buffer size of each listing in bufferSizes, so
 * some cases pin how often the links are listed as well as the result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "dialup/dialupstate.h"
#include "support/fakeras.h"

namespace adjust {
namespace {

TEST(GetDialupStateTest, MapsTheStateOfTheOnlyLink) {
    struct Row {
        RASCONNSTATE raw;
        int code;
    };
    const Row rows[] = {
        {RASCS_ConnectDevice, 2},
        {RASCS_PortOpened, 3},
        {RASCS_DeviceConnected, 4},
        {RASCS_Authenticate, 5},
        {RASCS_Authenticated, 6},
        {RASCS_Connected, 7},
        {RASCS_Disconnected, 8},
        // Unnamed states pass through, even where they read as a named code.
        {RASCS_AuthRetry, 7},
        {RASCS_AuthCallback, 8},
        {0, 0},
        {4, 4},
        {0x1000, 0x1000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("raw state " + std::to_string(row.raw));
        FakeRasService api = WithLinks({row.raw});
        EXPECT_EQ(GetDialupState(api), row.code);
        // One link needs one listing into a one-record buffer.
        EXPECT_EQ(api.bufferSizes, std::vector<std::size_t>{1});
    }
}

TEST(GetDialupStateTest, NoLinkIsZeroAndFailuresAreMinusOne) {
    FakeRasService none;
    EXPECT_EQ(GetDialupState(none), 0);

    FakeRasService enumFails = WithLinks({RASCS_Connected});
    enumFails.enumFailure = kRasSystemError;
    EXPECT_EQ(GetDialupState(enumFails), -1);

    // The listing works here and the status query of its one link fails, which gives the same -1
    // as a failed listing.
    FakeRasService statusFails = WithLinks({std::nullopt});
    EXPECT_EQ(GetDialupState(statusFails), -1);
}

TEST(GetDialupStateTest, SeveralLinksAreConnectedWhenAnyOfThemIs) {
    struct Row {
        const char* name;
        std::vector<std::optional<RASCONNSTATE>> states;
        int code;
    };
    // A connected link wins wherever it stands, even behind one whose query fails; with none
    // connected, the first link alone decides. Connected means the mapped code 7, so the unnamed
    // raw state RASCS_AuthRetry turns the result from 2 into 7.
    const Row rows[] = {
        {"first connected", {RASCS_Connected, RASCS_Authenticate}, 7},
        {"second connected", {RASCS_Authenticate, RASCS_Connected}, 7},
        {"third connected", {RASCS_Disconnected, RASCS_Authenticated, RASCS_Connected}, 7},
        {"connected beside a failing query", {std::nullopt, RASCS_Connected}, 7},
        {"raw 7 counts as alone", {RASCS_ConnectDevice, RASCS_AuthRetry}, 7},
        {"none connected: the first", {RASCS_Authenticate, RASCS_ConnectDevice}, 5},
        {"none connected: the first, raw", {0x1000, RASCS_Authenticate}, 0x1000},
        {"first unreadable", {std::nullopt, RASCS_Authenticate}, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeRasService api = WithLinks(row.states);
        EXPECT_EQ(GetDialupState(api), row.code);
        EXPECT_EQ(api.bufferSizes, (std::vector<std::size_t>{1, row.states.size()}));
    }
}

TEST(GetDialupStateTest, LinksAppearingWhileListing) {
    // One more link between the sizing call and the filling call: the probe
    // asks again with the new size.
    FakeRasService once = WithLinks({RASCS_Authenticate, RASCS_Authenticate});
    // The listing into one record reports 2 links, the one into two finds a third, and the one
    // into three fits.
    once.growListings = 1;
    EXPECT_EQ(GetDialupState(once), 7);  // the link that appeared is connected
    EXPECT_EQ(once.bufferSizes, (std::vector<std::size_t>{1, 2, 3}));

    // A list that never settles is a failed listing, not an endless loop.
    FakeRasService endless = WithLinks({RASCS_Connected, RASCS_Connected});
    endless.growListings = 1000;
    EXPECT_EQ(GetDialupState(endless), -1);
    // The bound leaves the exact number of retries open.
    EXPECT_LE(endless.bufferSizes.size(), 5U);
}

TEST(GetRasConnStateTest, GivesTheRawStateOfTheHandle) {
    FakeRasService api = WithLinks({RASCS_Authenticate, RASCS_Connected, std::nullopt});
    EXPECT_EQ(GetRasConnState(api, api.links[0].handle), RASCS_Authenticate);
    EXPECT_EQ(GetRasConnState(api, api.links[1].handle), RASCS_Connected);  // not mapped
    // A failed query and an unknown handle both give -1.
    EXPECT_EQ(GetRasConnState(api, api.links[2].handle), -1);
    EXPECT_EQ(GetRasConnState(api, 9999), -1);
}

}  // namespace
}  // namespace adjust
