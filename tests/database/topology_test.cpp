/*
 * Checks how a set of servers is described in error texts and when it counts as able to take work.
 * Most tests build a TopologySnapshot by hand, with server() filling in its entries, and compare
 * the result of a single function call. The last one uses a TopologyMonitor that has been told of
 * no server, so its wait can end only by running out of time.
 */
#include "database/topology.h"

#include <gtest/gtest.h>

namespace database {
namespace {

// Sets only address and kind. The other fields keep their defaults, and the formatted text then
// leaves them out.
ServerView server(std::string address, std::string kind) {
  ServerView view;
  view.address = std::move(address);
  view.kind = std::move(kind);
  return view;
}

// The snapshot's own kind is left at its default, which prints as Unknown. Every server is
// followed by a comma and a blank, the last one too, hence the "}, ] }" at the end.
TEST(TopologyTextTest, ServerSelectionErrorText) {
  TopologySnapshot nothingListening;
  ServerView unknown = server("127.0.0.1:27017", "Unknown");
  unknown.lastError = "Failed to connect to target host: 127.0.0.1:27017";
  nothingListening.servers.push_back(unknown);
  EXPECT_EQ(selectionErrorText("context deadline exceeded", nothingListening),
            "server selection error: context deadline exceeded, current topology: { Type: "
            "Unknown, Servers: [{ Addr: 127.0.0.1:27017, Type: Unknown, Last error: Failed to "
            "connect to target host: 127.0.0.1:27017 }, ] }");
}

TEST(TopologyTextTest, EachServerShowsWhatIsKnownOfIt) {
  TopologySnapshot replicaSet;
  replicaSet.kind = "ReplicaSetNoPrimary";
  ServerView secondary = server("127.0.0.1:27017", "RSSecondary");
  // Printed as the plain integer, without conversion or unit: 3 ms appears as 3000000.
  secondary.averageRttNs = 3000000;
  secondary.tags = "{ \"dc\" : \"east\" }";
  ServerView lost = server("db2:27017", "Unknown");
  lost.lastError = "connection refused";
  replicaSet.servers = {secondary, lost, server("db3:27017", "RSArbiter")};

  // The empty snapshot gives "[]" with no separator. The outer braces seen in the selection error
  // are not part of what formatTopology returns.
  const struct {
    TopologySnapshot topology;
    std::string expected;
  } cases[] = {
      {TopologySnapshot{}, "Type: Unknown, Servers: []"},
      {replicaSet,
       "Type: ReplicaSetNoPrimary, Servers: [{ Addr: 127.0.0.1:27017, Type: RSSecondary, "
       "Tag sets: { \"dc\" : \"east\" }, Average RTT: 3000000 }, { Addr: db2:27017, Type: "
       "Unknown, Last error: connection refused }, { Addr: db3:27017, Type: RSArbiter }, ]"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatTopology(c.topology), c.expected);
}

// A kind without a name of its own in the text, such as PossiblePrimary, becomes Unknown, and so
// does a null pointer.
TEST(TopologyTextTest, DriverKindsMapToTheNamesOfTheText) {
  const std::pair<const char*, const char*> cases[] = {
      {"Standalone", "Standalone"},   {"Mongos", "Mongos"},
      {"RSPrimary", "RSPrimary"},     {"RSSecondary", "RSSecondary"},
      {"RSArbiter", "RSArbiter"},     {"RSOther", "RSOther"},
      {"RSGhost", "RSGhost"},         {"LoadBalancer", "LoadBalancer"},
      {"PossiblePrimary", "Unknown"}, {"Unknown", "Unknown"},
      {nullptr, "Unknown"},
  };
  for (const auto& [driver, expected] : cases) EXPECT_EQ(serverKindName(driver), expected);
}

// One suitable server is enough whatever stands beside it, but secondaries, arbiters and the like
// do not add up to one.
TEST(TopologyTest, OnlyServersThatTakePrimaryReadsAndWritesAreUsable) {
  const std::pair<std::vector<const char*>, bool> cases[] = {
      {{}, false},
      {{"Unknown"}, false},
      {{"RSSecondary", "RSArbiter", "RSOther", "RSGhost"}, false},
      {{"Standalone"}, true},
      {{"RSSecondary", "RSPrimary"}, true},
      {{"Mongos"}, true},
      {{"LoadBalancer"}, true},
  };
  for (const auto& [kinds, usable] : cases) {
    TopologySnapshot topology;
    for (const char* kind : kinds) topology.servers.push_back(server("h:1", kind));
    EXPECT_EQ(hasUsableServer(topology), usable) << kinds.size();
  }
}

// The wait must not return before the deadline, and a waiter that gave up must no longer be
// counted afterwards.
TEST(TopologyTest, WaitEndsAtTheDeadlineWithoutAServer) {
  TopologyMonitor monitor;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  EXPECT_FALSE(monitor.waitForUsableServer(deadline));
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  EXPECT_FALSE(monitor.hasWaiters());
}

}  // namespace
}  // namespace database
