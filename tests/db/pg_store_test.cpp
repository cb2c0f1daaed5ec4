// The PostgreSQL store against a real server (tests/db/pg_cluster.hpp):
// what a start against a server that cannot be used says, a server that
// goes away while the store runs and comes back, two stores on one database
// (two nodes) and what they see of each other, the maintenance lock, and
// the schema made by nodes that start at once.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/driver_postgresql/connection.hpp"
#include "db/driver_postgresql/driver_postgresql.hpp"
#include "db/driver_postgresql/pg_schema.hpp"
#include "db/pg_cluster.hpp"
#include "db_test_support.hpp"
#include "pg_test_support.hpp"
#include "util/log.hpp"

using NORRIK::Data::DatabaseException;
using NORRIK::Data::PeerAddress;
using NORRIK::Data::PostgreSQLDriver;
using NORRIK::Data::TorrentStats;
using NORRIK::Data::PostgreSQL::Connection;
using namespace norrik_test;
using norrik_test::pg::connect;
using norrik_test::pg::count;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kSeeder = 0;
constexpr int64_t kLeecher = 1000;
constexpr int32_t kCompleted = 1;

int lines(const std::string& text) {
    int n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

int occurrences(const std::string& text, const std::string& needle) {
    int n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Polls `done` until it holds or `limit` passes; the time it took, or
// nothing. The limit is far above what the rules allow, so that a slow
// machine shows how slow rather than a bare time-out.
template <typename Done>
std::optional<std::chrono::milliseconds> within(std::chrono::milliseconds limit, Done done) {
    const auto start = Clock::now();
    while (Clock::now() - start < limit) {
        if (done()) return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

void report(const std::string& name, std::chrono::milliseconds took) {
    std::printf("[figure] %s_ms=%lld\n", name.c_str(), static_cast<long long>(took.count()));
    ::testing::Test::RecordProperty(name + "_ms", std::to_string(took.count()));
}

std::set<uint16_t> ports(PostgreSQLDriver& store, const Hash& hash) {
    PeerAddress peers[30];
    int32_t room = 30;
    store.fetchPeers(hash.get(), &room, peers);
    std::set<uint16_t> out;
    for (int32_t i = 0; i < room; ++i) out.insert(peers[i].port);
    return out;
}

TorrentStats stats(PostgreSQLDriver& store, const Hash& hash) {
    TorrentStats record{hash.get(), -1, -1, -1};
    store.fetchTorrentStats(&record);
    return record;
}

class PgStore : public ::testing::Test {
protected:
    void SetUp() override {
        logging = NORRIK::Log::requestLogging();
        NORRIK::Log::setRequestLogging(false);
    }
    void TearDown() override { NORRIK::Log::setRequestLogging(logging); }

    std::unique_ptr<PostgreSQLDriver> open(NORRIK::Settings::Section& section, const std::string& conninfo,
                                           bool dynamic = false) {
        section.set("driver", "postgresql");
        section.set("conninfo", conninfo);
        return std::make_unique<PostgreSQLDriver>(&section, dynamic);
    }

    TempDir dir;
    bool logging = true;
};

// A server that cannot be used at start: one line on standard error that
// says what failed and why and names the server without its password, and
// DatabaseException code 2.
TEST_F(PgStore, AStartThatCannotUseTheServerSaysWhyInOneLine) {
    const std::string refusedPort = std::to_string(freePort(SOCK_STREAM));
    const std::string versioned = PgCluster::shared().freshDatabase();
    {
        auto db = connect(versioned);
        ASSERT_TRUE(db->exec("CREATE TABLE meta (name text PRIMARY KEY, value text NOT NULL); "
                             "INSERT INTO meta VALUES ('schema_version', '99')")
                        .ok());
    }
    const std::string cluster = PgCluster::shared().conninfo();
    struct Case {
        std::string conninfo;
        std::string says;  // a part of the line
    };
    const std::vector<Case> cases = {
        {"host=127.0.0.1 port=" + refusedPort + " user=norrik password=hunter2 dbname=x",
         "Cannot connect to the PostgreSQL server (user=norrik dbname=x host=127.0.0.1 port=" + refusedPort + ")"},
        {cluster.substr(0, cluster.find("dbname=")) + "dbname=no_such_database password=hunter2",
         "\"no_such_database\" does not exist"},
        {"postgresql://norrik:hunter2@127.0.0.1:" + refusedPort + "/x", "Connection refused"},
        {versioned + " password=hunter2", "Cannot use the PostgreSQL database"},
        {versioned, "schema version 99; this norrik knows version 1"},
        {"host=127.0.0.1 port 5432", "(unreadable conninfo)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.conninfo);
        StdoutCapture err(dir.path("stderr"), STDERR_FILENO);
        NORRIK::Settings::Section section{"database"};
        int code = -1;
        try {
            open(section, c.conninfo);
        } catch (const DatabaseException& e) {
            code = e.code();
        }
        const std::string text = err.finish();
        EXPECT_EQ(code, DatabaseException::kConnectFailed);
        EXPECT_EQ(lines(text), 1) << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    }
}

// The server stops while the store runs (fast shutdown: every connection is
// closed) and starts again.
TEST_F(PgStore, AServerThatGoesAwayAndComesBack) {
    PgCluster cluster;  // this test stops it: a server of its own
    const std::string conninfo = cluster.freshDatabase();
    NORRIK::Settings::Section section{"database"};
    auto store = open(section, conninfo);
    const Hash kept(1), refused(2);
    ASSERT_TRUE(store->insertTorrent(kept.get()));
    store->storePeer(PeerId('A').get(), kept.get(), 0x0A000001, 1, 0, kSeeder, 0, 2);
    ASSERT_TRUE(store->flush());

    StdoutCapture err(dir.path("stderr"), STDERR_FILENO);
    // Announces go on while the server stops, so that the writer is likely
    // in the middle of a transaction when its connection is closed.
    constexpr uint16_t kDuringStop = 2000;
    std::thread announcer([&] {
        for (uint16_t i = 0; i < kDuringStop; ++i) {
            store->storePeer(PeerId('Z').get(), kept.get(), 0x0A000002, static_cast<uint16_t>(1000 + i), 0, kLeecher,
                             0, 2);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    cluster.stop();
    announcer.join();
    const auto stopped = Clock::now();
    // Announces are answered from memory, downloads counted.
    for (uint16_t port = 2; port <= 51; ++port) {
        EXPECT_TRUE(store->storePeer(PeerId('B').get(), kept.get(), 0x0A000001, port, 0,
                                     port % 2 ? kSeeder : kLeecher, 0, port % 5 == 0 ? kCompleted : 2));
    }
    EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(1)) << "announces waited for the server";
    TorrentStats during = stats(*store, kept);
    EXPECT_EQ(during.seeders + during.leechers, 51 + kDuringStop);
    EXPECT_EQ(during.completed, 10);
    EXPECT_EQ(ports(*store, kept).size(), 30u);

    // API writes fail, and say so at once (the refused connection fails the
    // attempt without a wait).
    EXPECT_FALSE(store->insertTorrent(refused.get()));
    EXPECT_FALSE(store->deleteTorrent(kept.get()));
    EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(10));
    EXPECT_TRUE(store->hasTorrent(kept.get())) << "a removal that failed took the torrent away";
    EXPECT_FALSE(store->hasTorrent(refused.get()));
    // Retries go on for a while (every 50 ms to 1 s); the log says it once.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    for (uint16_t port = 52; port <= 60; ++port) {
        store->storePeer(PeerId('C').get(), kept.get(), 0x0A000001, port, 0, kLeecher, 0, 2);
    }
    EXPECT_FALSE(store->flush());
    EXPECT_TRUE(store->status().writerFailing);
    EXPECT_GT(store->status().queuedWrites + 0u, 0u);
    const std::string outage = err.text();
    EXPECT_EQ(occurrences(outage, "refused a commit"), 1) << outage;
    EXPECT_EQ(lines(outage), 1) << outage;

    cluster.restart();
    EXPECT_TRUE(within(std::chrono::seconds(30), [&] { return store->flush(); }))
        << "writes are not stored after the server came back";
    const std::string after = err.finish();
    EXPECT_EQ(occurrences(after, "writes are stored again"), 1) << after;
    EXPECT_LE(lines(after), 3) << after;

    auto db = connect(conninfo);
    EXPECT_EQ(count(*db, "SELECT count(*) FROM peers"), 60 + kDuringStop);
    EXPECT_EQ(count(*db, "SELECT completed FROM stats"), 10);
    EXPECT_EQ(count(*db, "SELECT seeders + leechers FROM stats"), 60 + kDuringStop);
    EXPECT_EQ(count(*db, "SELECT count(*) FROM torrents"), 1);
    EXPECT_TRUE(store->insertTorrent(refused.get()));
    EXPECT_EQ(count(*db, "SELECT count(*) FROM torrents"), 2);
}

// Two stores on one database, as two nodes are: registrations and removals
// reach the other within 1 s, peers and counts within 2 s, downloads of
// both add up, identifiers made under one key are accepted by both.
TEST_F(PgStore, TwoNodesOnOneDatabase) {
    const std::string conninfo = PgCluster::shared().freshDatabase();
    NORRIK::Settings::Section sectionA{"database"}, sectionB{"database"};
    auto a = open(sectionA, conninfo);
    auto b = open(sectionB, conninfo);
    std::atomic<int64_t> now{1'700'000'000};
    a->setClock([&] { return now.load(); });
    b->setClock([&] { return now.load(); });
    std::array<unsigned char, 16> key{};
    key.fill(0x5a);
    a->setConnectionKey(key);
    b->setConnectionKey(key);
    uint64_t id = 0;
    ASSERT_TRUE(a->issueConnectionId(&id, 0xC6336407, 6881));
    EXPECT_TRUE(b->checkConnectionId(id, 0xC6336407, 6881));

    const Hash hash(3);
    ASSERT_TRUE(a->insertTorrent(hash.get()));
    auto took = within(std::chrono::seconds(10), [&] { return b->hasTorrent(hash.get()); });
    ASSERT_TRUE(took) << "a registration on one node never reached the other";
    report("registration_reached_other_node", *took);
    EXPECT_LT(*took, std::chrono::seconds(1));

    a->storePeer(PeerId('A').get(), hash.get(), 0x0A000001, 1, 0, kSeeder, 0, kCompleted);
    a->storePeer(PeerId('B').get(), hash.get(), 0x0A000002, 2, 0, kLeecher, 0, 2);
    b->storePeer(PeerId('C').get(), hash.get(), 0x0A000003, 3, 0, kSeeder, 0, kCompleted);
    auto agree = [&](PostgreSQLDriver& store) {
        const TorrentStats record = stats(store, hash);
        return ports(store, hash) == std::set<uint16_t>{1, 2, 3} && record.seeders == 2 && record.leechers == 1 &&
               record.completed == 2;
    };
    took = within(std::chrono::seconds(10), [&] { return agree(*a) && agree(*b); });
    ASSERT_TRUE(took) << "A: " << stats(*a, hash).seeders << "/" << stats(*a, hash).leechers << "/"
                      << stats(*a, hash).completed << ", B: " << stats(*b, hash).seeders << "/"
                      << stats(*b, hash).leechers << "/" << stats(*b, hash).completed;
    report("peers_and_counts_agree", *took);
    EXPECT_LT(*took, std::chrono::seconds(2));

    // A peer moving to the other node: its later announce wins there too.
    now += 5;
    b->storePeer(PeerId('B').get(), hash.get(), 0x0A000002, 2, 0, kSeeder, 0, kCompleted);
    took = within(std::chrono::seconds(10), [&] {
        const TorrentStats onA = stats(*a, hash);
        return onA.seeders == 3 && onA.leechers == 0 && onA.completed == 3;
    });
    ASSERT_TRUE(took);
    EXPECT_LT(*took, std::chrono::seconds(2));

    ASSERT_TRUE(b->deleteTorrent(hash.get()));
    took = within(std::chrono::seconds(10), [&] { return !a->hasTorrent(hash.get()); });
    ASSERT_TRUE(took) << "a removal on one node never reached the other";
    report("removal_reached_other_node", *took);
    EXPECT_LT(*took, std::chrono::seconds(1));
    EXPECT_TRUE(ports(*a, hash).empty());
    // Announces accepted by A before it heard of the removal leave nothing.
    EXPECT_FALSE(a->storePeer(PeerId('D').get(), hash.get(), 0x0A000004, 4, 0, kSeeder, 0, 2));
    ASSERT_TRUE(a->flush());
    auto db = connect(conninfo);
    EXPECT_EQ(count(*db, "SELECT count(*) FROM peers"), 0);
    EXPECT_EQ(count(*db, "SELECT count(*) FROM stats"), 0);
}

// While another node holds the maintenance lock, a pass here expires this
// node's memory and leaves the database to that node.
TEST_F(PgStore, OneNodeAtATimeRunsTheMaintenancePass) {
    const std::string conninfo = PgCluster::shared().freshDatabase();
    NORRIK::Settings::Section section{"database"};
    auto store = open(section, conninfo);
    int64_t now = 1'700'000'000;
    store->setClock([&] { return now; });
    const Hash hash(4);
    ASSERT_TRUE(store->insertTorrent(hash.get()));
    now -= 7201;
    store->storePeer(PeerId('A').get(), hash.get(), 0x0A000001, 1, 0, kSeeder, 0, 2);
    now += 7201;
    ASSERT_TRUE(store->flush());

    auto other = connect(conninfo);
    ASSERT_TRUE(other->exec("SELECT pg_advisory_lock(" + std::to_string(NORRIK::Data::PostgreSQL::kMaintenanceLockKey) +
                            ")")
                    .ok());
    store->cleanup();
    EXPECT_TRUE(ports(*store, hash).empty()) << "memory is expired on every node";
    EXPECT_EQ(count(*other, "SELECT count(*) FROM peers"), 1) << "the pass ran while another node held the lock";

    ASSERT_TRUE(other->exec("SELECT pg_advisory_unlock_all()").ok());
    store->cleanup();
    EXPECT_EQ(count(*other, "SELECT count(*) FROM peers"), 0);
}

// Nodes that start at once on an empty database make its schema once.
TEST_F(PgStore, NodesStartingTogetherMakeTheSchemaOnce) {
    const std::string conninfo = PgCluster::shared().freshDatabase();
    constexpr int kNodes = 4;
    std::vector<NORRIK::Settings::Section> sections(kNodes, NORRIK::Settings::Section{"database"});
    std::vector<std::unique_ptr<PostgreSQLDriver>> nodes(kNodes);
    std::vector<std::thread> starters;
    std::vector<int> failed(kNodes, 0);
    for (int i = 0; i < kNodes; ++i) {
        starters.emplace_back([&, i] {
            try {
                nodes[i] = open(sections[i], conninfo);
            } catch (const DatabaseException&) {
                failed[i] = 1;
            }
        });
    }
    for (std::thread& starter : starters) starter.join();
    for (int i = 0; i < kNodes; ++i) EXPECT_EQ(failed[i], 0) << "node " << i << " could not start";
    auto db = connect(conninfo);
    EXPECT_EQ(count(*db, "SELECT count(*) FROM meta WHERE name = 'schema_version' AND value = '1'"), 1);
}

}  // namespace
