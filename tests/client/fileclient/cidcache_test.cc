// The container-id cache on its own, without a cluster: entries given to it
// directly, their servers and master, removal, pinning, expiry, pool reuse,
// the server table, server order and the volume-name cache.
#include "fs/client/fileclient/cc/cidcache.h"

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/client.h"
#include "fs/rpc/rpcbinding.h"
#include "tests/client/clienttest.h"
#include "tests/client/tracecapture.h"

namespace quor {
namespace fs {
namespace {

constexpr uint32_t kIpBase = 0x0a000001;  // 10.0.0.1, never contacted

// Builds the message that a cluster directory would give for one container, one address per
// server. `master` is an index into `servers`, and a negative one leaves the master unset.
// Addresses are in host byte order, cast because the message's host field is signed.
cldb::ContainerInfo Container(uint32_t cid, const std::vector<uint32_t> &servers, int master,
                              std::vector<std::string> topologies = {}) {
  cldb::ContainerInfo c;
  c.set_containerid(int32_t(cid));
  for (size_t i = 0; i < servers.size(); ++i) {
    ServerMsg *s = c.add_aservers();
    IPAddress *a = s->add_ips();
    a->set_host(int32_t(servers[i]));
    a->set_port(5660);
    // The topology list may be shorter than the server list; servers past its end carry no
    // topology.
    if (i < topologies.size()) s->set_topology(topologies[i]);
  }
  if (master >= 0) {
    IPAddress *a = c.mutable_mserver()->add_ips();
    a->set_host(int32_t(servers[size_t(master)]));
    a->set_port(5660);
  }
  return c;
}

// Each test gets a client of its own from MakeLocalClient, which has no cluster directory to ask,
// so an answer can come only from what the test put in the cache. `cache_` belongs to the client
// and must not be used after TearDown gives the client back.
class CidCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = testing::MakeLocalClient("cidcache");
    ASSERT_NE(client_, nullptr);
    cache_ = &client_->cidCache();
  }
  void TearDown() override { QuorClient::PutClient(client_); }
  RpcBinding *Binding(uint32_t ip) {
    return RpcBinding::GetBindingTo(1, &ip, 5660, 0, 0, false, "cidcache", ServerKey, true, false);
  }
  // A missing binding reads as address 0, so a failed lookup shows up as a wrong address instead
  // of a null dereference.
  uint32_t Peer(RpcBinding *b) { return b ? b->LowestPeerIp() : 0; }
  QuorClient *client_ = nullptr;
  CidCache *cache_ = nullptr;
};

TEST_F(CidCacheTest, Cid0AndUnknownContainersGiveNoBindingWithoutAClusterDirectory) {
  int slot = -1;
  EXPECT_EQ(cache_->GetBinding(0, false, &slot), nullptr);
  EXPECT_EQ(cache_->GetBinding(777, false, &slot), nullptr);
  // The second argument asks for a binding fit for updates; the unknown container fails that way
  // as well as for reads.
  EXPECT_EQ(cache_->GetBinding(777, true, &slot), nullptr);
  EXPECT_EQ(cache_->NumFileServers(777), 0);
}

TEST_F(CidCacheTest, ReadsGoToTheFirstServerAndUpdatesToTheMaster) {
  // The master is the last of the three, so the read and the update must pick different servers.
  cache_->AddContainerInfo(100, Container(100, {kIpBase, kIpBase + 1, kIpBase + 2}, 2), false, nullptr);
  int slot = 0;
  EXPECT_EQ(Peer(cache_->GetBinding(100, false, &slot)), kIpBase);
  EXPECT_EQ(Peer(cache_->GetBinding(100, true, &slot)), kIpBase + 2);
  EXPECT_EQ(cache_->NumFileServers(100), 3);
  std::vector<uint64_t> ipPorts;
  ASSERT_EQ(cache_->GetIpPortsForCid(100, &ipPorts), 0);
  // Each value packs the address in the upper 32 bits and the port in the lower ones, in the order
  // the servers were given.
  EXPECT_EQ(ipPorts, (std::vector<uint64_t>{uint64_t(kIpBase) << 32 | 5660,
                                            uint64_t(kIpBase + 1) << 32 | 5660,
                                            uint64_t(kIpBase + 2) << 32 | 5660}));
}

TEST_F(CidCacheTest, RemovingServersKeepsOthersAndAFailedMasterOrLastServerDropsTheEntry) {
  const uint32_t a = kIpBase, b = kIpBase + 1, c = kIpBase + 2;
  // Server a is both the first to be read and the master, so the same slot serves for the read
  // failure and for the master's failure below.
  auto fill = [&] { cache_->AddContainerInfo(200, Container(200, {a, b, c}, 0), false, nullptr); };
  fill();
  int sA = 0, sB = 0;
  ASSERT_EQ(Peer(cache_->GetBinding(200, false, &sA)), a);
  // A read server that failed goes; the others stay, in order.
  cache_->RemoveServer(200, nullptr, false, sA);
  // Though a is the master, its failure on a read takes out that server alone. The third argument
  // of RemoveServer, true for a failed update, is what makes the master's failure drop the whole
  // entry.
  EXPECT_EQ(cache_->NumFileServers(200), 2);
  ASSERT_EQ(Peer(cache_->GetBinding(200, false, &sB)), b);
  // A server that is not the master fails an update: the entry keeps the rest.
  cache_->RemoveServer(200, nullptr, true, sB);
  EXPECT_EQ(cache_->NumFileServers(200), 1);
  // The master fails an update: the entry goes, so the next update asks anew.
  fill();
  EXPECT_EQ(cache_->NumFileServers(200), 3);
  // sA was obtained before the entry was refilled. It still names server a, because a server keeps
  // its slot in the table when an entry is filled again.
  cache_->RemoveServer(200, nullptr, true, sA);
  EXPECT_EQ(cache_->NumFileServers(200), 0);
  // The last server of an entry.
  cache_->AddContainerInfo(201, Container(201, {c}, 0), false, nullptr);
  int sC = 0;
  ASSERT_EQ(Peer(cache_->GetBinding(201, false, &sC)), c);
  cache_->RemoveServer(201, nullptr, false, sC);
  EXPECT_EQ(cache_->NumFileServers(201), 0);
}

TEST_F(CidCacheTest, APinnedEntrySurvivesRemovalAndExpiry) {
  testing::ShiftedWallClock clock;
  // Expiry is set by a free function and not on the cache, so the test puts it back to 0 at its
  // end to keep it from reaching later tests.
  SetExpireCidCacheInSecs(100);
  cache_->AddEntryForCid(400, kIpBase, 5660, "h1", false);
  cache_->setNoDelete(400, true);
  int s = 0;
  cache_->GetBinding(400, false, &s);
  // Without the pin either of these two calls would empty the entry: the first reports a failed
  // update on its only server, the second removes it outright.
  cache_->RemoveServer(400, nullptr, true, s);
  cache_->RemoveEntryForCid(400);
  clock.AddSeconds(1000);
  EXPECT_EQ(cache_->NumFileServers(400), 1);
  // Nothing asks for a removal after this. The entry's age, 1000 seconds against a limit of 100,
  // is enough once the pin is gone.
  cache_->setNoDelete(400, false);
  EXPECT_EQ(cache_->NumFileServers(400), 0) << "unpinned, the expired entry goes";
  SetExpireCidCacheInSecs(0);
}

TEST_F(CidCacheTest, EntriesAreFreshUpToAndIncludingTheirExpiryAndNeverExpireWith0) {
  testing::ShiftedWallClock clock;
  struct Case {
    uint32_t expiry;
    uint32_t elapsed;
    bool fresh;
  } cases[] = {{100, 99, true}, {100, 100, true}, {100, 102, false}, {0, 1000000, true}};
  uint32_t cid = 500;
  for (const Case &c : cases) {
    SetExpireCidCacheInSecs(c.expiry);
    // A new container for each case, added after the earlier shifts of the clock, so its age is
    // this case's `elapsed` alone. With a limit of 100, an age of 100 is still fresh and 102 is
    // not.
    cache_->AddEntryForCid(++cid, kIpBase, 5660, nullptr, false);
    clock.AddSeconds(c.elapsed);
    EXPECT_EQ(cache_->NumFileServers(cid), c.fresh ? 1 : 0) << c.expiry << " " << c.elapsed;
  }
  SetExpireCidCacheInSecs(0);
}

TEST_F(CidCacheTest, TheLeastRecentlyUsedEntryIsReusedAndRemovedEntriesFirst) {
  // Adds as many entries as the pool holds. Since the client's root container already had one, the
  // last addition has to evict something.
  for (uint32_t i = 0; i < uint32_t(CidCache::NumCacheEntries); ++i)
    ASSERT_NE(cache_->AddEntryForCid(10000 + i, kIpBase, 5660, nullptr, false), nullptr);
  // The client's root container was the least recently used: the last of
  // these 2048 took its entry.
  EXPECT_EQ(cache_->NumFileServers(1), 0);
  // A removed entry is reused before any idle one, then the oldest idle.
  cache_->RemoveEntryForCid(10005);
  // Takes the entry that 10005 left, so 10000, the oldest idle one, is still there on the next
  // line.
  cache_->AddEntryForCid(20000, kIpBase, 5660, nullptr, false);
  // Asking for the number of servers does not count as a use. If it did, 10000 would become the
  // newest here, and the next two additions would evict 10001 and 10002 instead of 10000 and
  // 10001.
  EXPECT_EQ(cache_->NumFileServers(10000), 1);
  cache_->AddEntryForCid(20001, kIpBase, 5660, nullptr, false);
  cache_->AddEntryForCid(20002, kIpBase, 5660, nullptr, false);
  EXPECT_EQ(cache_->NumFileServers(10000), 0);
  EXPECT_EQ(cache_->NumFileServers(10001), 0);
  EXPECT_EQ(cache_->NumFileServers(10002), 1);
  EXPECT_EQ(cache_->NumFileServers(10006), 1);
  for (uint32_t cid : {20000u, 20001u, 20002u}) EXPECT_EQ(cache_->NumFileServers(cid), 1) << cid;
}

TEST_F(CidCacheTest, TheServerTableGrowsBy32SlotsOnceItsEighthServerIsAdded) {
  int before = cache_->serverCount();  // the client's own server is in it already
  // The count runs one ahead of the servers: it is 2 with just the client's own server, whose
  // index is 1. That is why 1 is taken off below.
  ASSERT_EQ(before, 2);
  uint32_t cid = 600;
  std::vector<std::pair<int, int>> seen;  // (servers known, table size)
  // Every address is new, so each pass adds one server and the known servers run from 2 to 41,
  // past both points of growth.
  for (int n = before; n <= 41; ++n) {
    cache_->AddEntryForCid(++cid, kIpBase + 100 + uint32_t(n), 5660, nullptr, false);
    seen.push_back({cache_->serverCount() - 1, cache_->serverTabSz()});
  }
  for (auto &p : seen) {
    int servers = p.first;
    // Index 0 holds no server, so a table of 8 has room for seven. The eighth needs index 8 and
    // grows the table to 40, and the fortieth needs index 40 and grows it to 72.
    int want = servers < 8 ? 8 : (servers < 40 ? 40 : 72);
    EXPECT_EQ(p.second, want) << servers << " servers";
  }
}

TEST_F(CidCacheTest, OnlySevenServersAreKeptAndTheNearestComeFirst) {
  std::vector<uint32_t> nine;
  for (uint32_t i = 0; i < 9; ++i) nine.push_back(kIpBase + 200 + i);
  cache_->AddContainerInfo(700, Container(700, nine, 0), false, nullptr);
  EXPECT_EQ(cache_->NumFileServers(700), 7);

  // The 8 is the length of the path. The servers are listed farthest first, so the order can come
  // out right only if the cache sorts them: /d/r1/h1 matches fully, /d/r2/h shares just /d, and
  // /x/y shares nothing.
  cache_->setMyTopology("/d/r1/h1", 8);
  cache_->AddContainerInfo(701,
                           Container(701, {kIpBase + 300, kIpBase + 301, kIpBase + 302}, 0,
                                     {"/x/y", "/d/r2/h", "/d/r1/h1"}),
                           false, nullptr);
  std::vector<uint64_t> order;
  ASSERT_EQ(cache_->GetIpPortsForCid(701, &order), 0);
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0] >> 32, kIpBase + 302) << "same host first";
  EXPECT_EQ(order[1] >> 32, kIpBase + 301);
  EXPECT_EQ(order[2] >> 32, kIpBase + 300);
}

uint32_t NonLoopbackAddress() {
  ifaddrs *ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return 0;
  uint32_t found = 0;
  for (ifaddrs *i = ifs; i && !found; i = i->ifa_next) {
    // An interface may have no address at all, so the pointer is tested before the family is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    uint32_t a = ntohl(reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr);
    if ((a >> 24) != 127) found = a;
  }
  freeifaddrs(ifs);
  return found;
}

TEST_F(CidCacheTest, AServerOnThisHostIsReadFirstEvenWhenFartherInTopology) {
  uint32_t self = NonLoopbackAddress();
  if (self == 0) GTEST_SKIP() << "no non-loopback address";
  cache_->setMyTopology("/d/r1/h1", 8);
  // The other server has exactly the client's own topology and is listed first, so only the check
  // for a local address can put `self` ahead of it.
  cache_->AddContainerInfo(800, Container(800, {kIpBase + 400, self}, 0, {"/d/r1/h1", "/far/away"}),
                           false, nullptr);
  int s = 0;
  EXPECT_EQ(Peer(cache_->GetBinding(800, false, &s)), self);
}

TEST_F(CidCacheTest, HostNamesAndMasterAreReportedAndSnapshotsMarked) {
  cache_->AddEntryForCid(900, kIpBase + 500, 5661, "fs-a", false);
  std::vector<char *> names;
  std::vector<uint16_t> ports;
  const char *master = nullptr;
  uint16_t masterPort = 0;
  ASSERT_EQ(cache_->GetHostsPortsForCid(900, &names, &ports, &master, &masterPort), 0);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_STREQ(names[0], "fs-a");
  EXPECT_EQ(ports, std::vector<uint16_t>{5661});
  EXPECT_STREQ(master, "fs-a");
  EXPECT_EQ(masterPort, 5661);
  // The caller owns the returned names and must free them. `master` was compared before this and
  // is not used afterwards.
  for (char *n : names) free(n);

  // Both vectors are temporaries that die at the end of this statement, so their pointers are good
  // only during the call. The entry gets no host names, and the lookup below then succeeds with
  // empty lists; it also accepts null for the master's name and port.
  cache_->AddEntriesForCid(901, 1, std::vector<uint32_t>{kIpBase + 501}.data(),
                           std::vector<uint16_t>{5660}.data(), false);
  names.clear();
  ports.clear();
  ASSERT_EQ(cache_->GetHostsPortsForCid(901, &names, &ports, nullptr, nullptr), 0);
  EXPECT_TRUE(names.empty());
  EXPECT_TRUE(ports.empty());

  cldb::ContainerInfo snap = Container(902, {kIpBase + 502}, 0);
  snap.set_snapshotid(5);
  cache_->AddContainerInfo(902, snap, false, nullptr);
  cldb::ContainerInfo mirror = Container(903, {kIpBase + 503}, 0);
  mirror.set_mirrorcontainer(9);
  cache_->AddContainerInfo(903, mirror, false, nullptr);
  EXPECT_TRUE(cache_->IsSnapOrMirror(902));
  EXPECT_TRUE(cache_->IsSnapOrMirror(903));
  // Container 900 was added with neither a snapshot id nor a mirror container, so it shows that
  // the mark is not set on every entry.
  EXPECT_FALSE(cache_->IsSnapOrMirror(900));
}

// Filling an entry traces each new server's binding with every address of
// it, and a server the table holds already as found at its slot.
TEST_F(CidCacheTest, PopulatingTracesNewBindingsWithTheirAddressesAndFoundOnes) {
  testing::TraceCapture trace({Module::Cidcache});
  cldb::ContainerInfo two = Container(1100, {kIpBase + 700}, -1);
  // Adds a second address to the same server, not a second server; the next line gives that
  // address its port.
  two.mutable_aservers(0)->add_ips()->set_host(int32_t(kIpBase + 701));
  two.mutable_aservers(0)->mutable_ips(1)->set_port(5660);
  ASSERT_NE(cache_->AddContainerInfo(1100, two, false, nullptr), nullptr);
  cldb::ContainerInfo again = two;
  again.set_containerid(1101);
  ASSERT_NE(cache_->AddContainerInfo(1101, again, false, nullptr), nullptr);
  const std::string text = trace.Text();
  // The offset 700 is 0x2bc, so kIpBase + 700 is 0x0a0002bd, or 10.0.2.189. The index is 2 because
  // the client's own server has 1. The first three texts come from the first fill and the last
  // from the second. They are matched exactly, down to the missing space in "2and".
  for (const char *want : {"with server index 2 for peer with 2 IPs:", "> IP address: 10.0.2.189:5660",
                           "> IP address: 10.0.2.190:5660", "with index 2and host IP 10.0.2.189:5660"})
    EXPECT_NE(text.find(want), std::string::npos) << want << " in\n" << text;
  size_t adding = 0;
  for (size_t at = text.find("PopulateEntry: Adding binding"); at != std::string::npos;
       at = text.find("PopulateEntry: Adding binding", at + 1))
    ++adding;
  EXPECT_EQ(adding, 1u) << "the second fill finds the server";
}

// Servers named by one caller serve that caller's request; the cache that
// every other caller uses never learns them.
TEST_F(CidCacheTest, CallerNamedServersNeverEnterTheSharedCache) {
  // Address in the upper half, port in the lower. The second entry has neither and the third has
  // port 0, so only the first is usable.
  uint64_t named[] = {uint64_t(kIpBase + 600) << 32 | 5662, 0, uint64_t(kIpBase + 601) << 32};
  CallerServers mine;
  EXPECT_EQ(client_->AddIpsToCache(1000, named, 3, &mine), 1) << "entries without address or port are dropped";
  int s = 0;
  EXPECT_EQ(Peer(cache_->GetBinding(1000, false, &s, &mine)), kIpBase + 600);
  // Slots of a caller's servers start at kCallerSlotBase, which keeps them apart from slots of the
  // shared table when one is passed back to RemoveServer.
  EXPECT_GE(s, kCallerSlotBase);
  cache_->RemoveServer(1000, nullptr, false, s);
  EXPECT_EQ(cache_->NumFileServers(1000), 0) << "nothing of the caller's servers is cached";
  // The same container without `mine`: the lookup no longer sees the caller's server and finds
  // nothing.
  EXPECT_EQ(cache_->GetBinding(1000, false, &s), nullptr) << "another caller must ask the cluster directory";
  // Nothing given changes nothing and gives the count back.
  CallerServers none;
  EXPECT_EQ(client_->AddIpsToCache(1001, nullptr, 2, &none), 2);
  EXPECT_EQ(client_->AddIpsToCache(1001, named, 0, &none), 0);
  EXPECT_EQ(none.count, 0);
}

TEST(VolumeNames, TheBucketIsTheSumOfTheFirstTwoBytesModulo513) {
  struct Case {
    const char *name;
    int bucket;
  } cases[] = {{"", 0}, {"a", 97}, {"ab", 195}, {"abc", 195}, {"\xff\xff", 510}, {"\x80", 128},
               {"quor.cluster.root", (113 + 117) % 513}};
  // Only two bytes count: "ab" and "abc" both give 97 + 98 = 195. Two bytes add up to at most 510,
  // so the modulo never changes the result.
  for (const Case &c : cases) EXPECT_EQ(CidCache::HashVolname(c.name), c.bucket) << c.name;
  // Bytes above 127 must be added as unsigned values. Where char is signed, 128 and 255 would
  // otherwise add up as -128 and -1, giving a negative bucket.
  for (int a = 128; a < 256; ++a) {
    char n[3] = {char(a), char(255), 0};
    int b = CidCache::HashVolname(n);
    EXPECT_GE(b, 128);
    EXPECT_LE(b, 510);
  }
}

TEST_F(CidCacheTest, ACachedVolumeIsAnsweredWithoutARequestAndRemovalsDropIt) {
  SetExpireCidCacheInSecs(0);
  // Cleared first, so that the flag checked below can only have been set by the addition.
  cache_->clearVolCacheModified();
  cache_->AddVolumeEntry("vol.a", 4242);
  EXPECT_TRUE(cache_->volCacheModified());
  uint32_t cid = 0;
  // This cache has no cluster directory: only a cached answer can succeed.
  EXPECT_EQ(cache_->GetCidForVolume("vol.a", VolLinkAttrTypeWritable, &cid, nullptr, false, false), 0);
  EXPECT_EQ(cid, 4242u);
  EXPECT_EQ(cache_->GetCidForVolume("vol.a", VolLinkAttributeType(7), &cid, nullptr, false, false), 2)
      << "unknown link type, nothing asked";
  struct Case {
    const char *what;
    std::function<void()> remove;
    bool removed;
  } cases[] = {
      {"by container", [&] { cache_->RemoveVolumeEntryForCid(4242); }, true},
      {"by container again", [&] { cache_->RemoveVolumeEntryForCid(4242); }, false},
      {"by an unknown name", [&] { cache_->RemoveVolume("vol.zz"); }, false},
      {"by container 0", [&] { cache_->RemoveVolumeEntryForCid(0); }, false},
  };
  // The cases run in order and depend on it: the second finds nothing because the first has
  // already removed vol.a. The flag is cleared before each, so it tells whether that removal
  // changed anything.
  for (const Case &c : cases) {
    cache_->clearVolCacheModified();
    c.remove();
    EXPECT_EQ(cache_->volCacheModified(), c.removed) << c.what;
  }
  cache_->AddVolumeEntry("vol.b", 4343);
  // AddVolumeEntry sets the flag too, so it is cleared again before the removal by name is
  // checked.
  cache_->clearVolCacheModified();
  cache_->RemoveVolume("vol.b");
  EXPECT_TRUE(cache_->volCacheModified());
}

}  // namespace
}  // namespace fs
}  // namespace quor
