// The C API's configuration reader: settings-file keys and cluster-file
// lines as tables, over files in a per-test directory.
#include "fs/client/fileclient/cc/libhdfs/fcclusterconf.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testcluster/homefiles.h"
#include "tests/client/tracecapture.h"

namespace quor {
namespace fs {
namespace {

// Runs FCClusterConfParser over small configuration trees and checks what it makes of them. Each
// case builds a throwaway home directory, writes the settings file and usually the cluster file
// into it, and only then constructs the parser, because the results are read straight after
// construction. Tables of cases pair the file contents with a predicate or with expected values.
// The umask is static and outlives a parser, so tests that touch it or might touch it put the
// earlier value back.
class Home {
 public:
  Home() {
    // mkdtemp writes the generated name over the six X's, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/fcconf_XXXXXX";
    dir_ = mkdtemp(tmpl);
    testcluster::MakeDirs(dir_ + "/conf", 0700);
    testcluster::MakeDirs(dir_ + "/hadoop/hadoop-0.20.2/conf", 0700);
  }
  ~Home() {
    std::string cmd = "rm -rf '" + dir_ + "'";
    // A failed removal is only printed, so leftover files in /tmp do not change a test's result.
    if (system(cmd.c_str()) != 0) fprintf(stderr, "cleanup of %s failed\n", dir_.c_str());
  }
  // Properties are written in the order of the vector and repeated keys are kept, which the
  // precedence cases depend on. Names and values go in without XML escaping, so a case must not
  // contain characters such as & or <.
  void Settings(const std::vector<std::pair<std::string, std::string>> &kv) {
    std::string x = "<?xml version=\"1.0\"?>\n<configuration>\n";
    for (auto &p : kv) {
      x += "<property><name>" + p.first + "</name>";
      if (p.second != "<none>") x += "<value>" + p.second + "</value>";
      x += "</property>\n";
    }
    x += "</configuration>\n";
    testcluster::ReplaceFile(testcluster::HomeLayout::CoreSite(dir_), x, 0644);
  }
  void Clusters(const std::string &text) { testcluster::ReplaceFile(testcluster::HomeLayout::ClusterConf(dir_), text, 0644); }
  const char *dir() const { return dir_.c_str(); }

 private:
  std::string dir_;
};

struct SettingCase {
  const char *what;
  // A vector of pairs rather than a map, since both the order of the keys and a key given twice
  // are part of what is tested.
  std::vector<std::pair<std::string, std::string>> settings;
  std::function<bool(FCClusterConfParser &)> check;
};

TEST(FCClusterConf, SettingsKeys) {
  const int umaskBefore = FCClusterConfParser::globalUmask.load();
  // Several rows differ only in order. An empty fs.quor.threads gives 32 writers once aggregation
  // has been switched off, but leaves 8 when it comes before that key. fs.quor.block.size beats
  // dfs.block.size either way round. Time-outs are taken from 30 to 904 inclusive, and a refused
  // one keeps what was there: 60 followed by 10 stays 60.
  std::vector<SettingCase> cases = {
      {"defaults", {}, [](FCClusterConfParser &p) {
         auto &c = *p.clientInitParams;
         return c.aggregateWrites && c.memPoolSize == 2560 && c.numWriters == 8 && c.readBuffering &&
                c.rpcTimeout == 0 && !p.disableNameCache && !p.chunkSizePresentInConf && !p.workingDir &&
                std::string(c.spoofedUser.get()) == "root" && std::string(c.spoofedGroup.get()) == "root" &&
                p.useQuorTableMappingRules && !p.hbaseAvailable;
       }},
      {"namecache", {{"fs.quor.disable.namecache", "TRUE"}}, [](FCClusterConfParser &p) { return p.disableNameCache; }},
      {"threads", {{"fs.quor.threads", "12"}}, [](FCClusterConfParser &p) { return p.clientInitParams->numWriters == 12; }},
      {"threads 0 ignored", {{"fs.quor.threads", "0"}},
       [](FCClusterConfParser &p) { return p.clientInitParams->numWriters == 8; }},
      {"empty threads after no aggregation", {{"fs.quor.aggregate.writes", "false"}, {"fs.quor.threads", "<none>"}},
       [](FCClusterConfParser &p) { return p.clientInitParams->numWriters == 32 && !p.clientInitParams->aggregateWrites; }},
      {"empty threads before no aggregation", {{"fs.quor.threads", "<none>"}, {"fs.quor.aggregate.writes", "false"}},
       [](FCClusterConfParser &p) { return p.clientInitParams->numWriters == 8; }},
      {"shmpool", {{"fs.quor.shmpool.size", "100"}},
       [](FCClusterConfParser &p) { return p.clientInitParams->memPoolSize == 100; }},
      {"rpc timeout 29", {{"fs.quor.rpc.timeout", "29"}},
       [](FCClusterConfParser &p) { return p.clientInitParams->rpcTimeout == 0; }},
      {"rpc timeout 30", {{"fs.quor.rpc.timeout", "30"}},
       [](FCClusterConfParser &p) { return p.clientInitParams->rpcTimeout == 30; }},
      {"rpc timeout 904", {{"fs.quor.rpc.timeout", "904"}},
       [](FCClusterConfParser &p) { return p.clientInitParams->rpcTimeout == 904; }},
      {"rpc timeout 905", {{"fs.quor.rpc.timeout", "905"}},
       [](FCClusterConfParser &p) { return p.clientInitParams->rpcTimeout == 0; }},
      {"rpc timeout refused after one taken", {{"fs.quor.rpc.timeout", "60"}, {"fs.quor.rpc.timeout", "10"}},
       [](FCClusterConfParser &p) { return p.clientInitParams->rpcTimeout == 60; }},
      {"remote only", {{"fs.quor.io.remoteonly", "true"}},
       [](FCClusterConfParser &p) { return p.clientInitParams->disableLocalIO; }},
      {"read buffering", {{"fs.quor.readbuffering", "False"}},
       [](FCClusterConfParser &p) { return !p.clientInitParams->readBuffering; }},
      {"block size wins", {{"fs.quor.block.size", "131072"}, {"dfs.block.size", "65536"}},
       [](FCClusterConfParser &p) { return p.chunkSizePresentInConf && p.chunkSize == 131072; }},
      {"dfs block size first", {{"dfs.block.size", "65536"}, {"fs.quor.block.size", "131072"}},
       [](FCClusterConfParser &p) { return p.chunkSize == 131072; }},
      {"dfs block size alone", {{"dfs.block.size", "65536"}},
       [](FCClusterConfParser &p) { return p.chunkSizePresentInConf && p.chunkSize == 65536; }},
      {"block size not a number", {{"fs.quor.block.size", "abc"}},
       [](FCClusterConfParser &p) { return !p.chunkSizePresentInConf; }},
      {"working dir", {{"fs.quor.working.dir", "/w/$USERNAME"}},
       [](FCClusterConfParser &p) { return p.workingDir && std::string(p.workingDir.get()) == "/w/$USERNAME"; }},
      {"slow ops", {{"fs.quor.slowops.threshold", "250"}},
       [](FCClusterConfParser &p) { return p.clientInitParams->slowOpsThreshold == 250; }},
      {"hbase available", {{"hbase.available", "true"}}, [](FCClusterConfParser &p) { return p.hbaseAvailable; }},
      {"mapping rules", {{"hbase.table.namespace.mappings", "t1:/tables/,t1x:/other"}},
       [](FCClusterConfParser &p) {
         // Two pairs are configured, t1 and t1x, yet a single rule is expected. The null test
         // comes first so that a parser without rules fails the case instead of crashing it.
         if (!p.tableMappingRules || p.tableMappingRules->numRules() != 1) return false;
         // The whole table name is appended to the rule's directory, prefix included: t1abc under
         // /tables/ becomes /tables/t1abc. The caller owns the returned array and frees it with
         // delete[].
         char *t = p.tableMappingRules->getTablePath("t1abc");
         bool ok = t && std::string(t) == "/tables/t1abc";
         delete[] t;
         return ok;
       }},
      {"default mapping", {{"hbase.table.namespace.mappings", "*:/default"}},
       [](FCClusterConfParser &p) {
         // This directory has no trailing slash, so one has to be put in: /default and n give
         // /default/n. A null result is fine for the delete[] below.
         char *t = p.tableMappingRules ? p.tableMappingRules->getTablePath("n") : nullptr;
         bool ok = t && std::string(t) == "/default/n";
         delete[] t;
         return ok;
       }},
      {"mapping rules off", {{"hbase.mappingrule.impl", "other"}, {"hbase.table.namespace.mappings", "*:/d"}},
       [](FCClusterConfParser &p) { return !p.useQuorTableMappingRules && !p.tableMappingRules; }},
      {"keys ignore case", {{"FS.QUOR.THREADS", "5"}},
       [](FCClusterConfParser &p) { return p.clientInitParams->numWriters == 5; }},
  };
  for (auto &c : cases) {
    Home h;
    // The cluster file is empty but present; an absent one makes initSuccess false, as
    // MissingClusterFile checks.
    h.Clusters("");
    h.Settings(c.settings);
    FCClusterConfParser p(h.dir());
    EXPECT_TRUE(c.check(p)) << c.what;
  }
  FCClusterConfParser::globalUmask.store(umaskBefore);
}

// A time-out the reader does not take is traced at WARN with the setting's
// name; a taken one is not.
TEST(FCClusterConf, RefusedRpcTimeoutIsTracedWithTheSettingsName) {
  struct Case {
    const char *value;
    bool warns;
  } cases[] = {{"29", true}, {"905", true}, {"0", true}, {"abc", true}, {"30", false}, {"904", false}};
  for (const Case &c : cases) {
    Home h;
    h.Clusters("");
    h.Settings({{"fs.quor.rpc.timeout", c.value}});
    // The capture has to exist before the parser, because the refusal is traced while the
    // constructor runs.
    testing::TraceCapture trace({Module::LibHdfsFCClusterConf});
    FCClusterConfParser p(h.dir());
    // Compared with the flag in both directions, so an accepted value must produce no warning from
    // this module at all, not merely lack the refusal text.
    EXPECT_EQ(trace.Has(std::string("WARN LibHdfsFCClusterConf")), c.warns) << c.value;
    EXPECT_EQ(trace.Has(std::string("fs.quor.rpc.timeout ") + c.value + " refused"), c.warns) << c.value;
  }
}

// Umask values: a leading 0 is octal, any other decimal; both spellings of
// 022 give 0755 for a new directory.
TEST(FCClusterConf, UmaskValues) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> settings;
    // Expected masks are in decimal: 022 is 2*8+2 = 18 and 077 is 7*8+7 = 63. The two rows with
    // both keys want 63 in either order, so dfs.umaskmode wins over dfs.umask, whose 027 would
    // have given 23.
    int want;
  } cases[] = {
      {{{"dfs.umaskmode", "022"}}, 18},
      {{{"dfs.umaskmode", "18"}}, 18},
      {{{"dfs.umask", "077"}}, 63},
      {{{"dfs.umask", "0"}}, 7},     // left as it was
      {{{"dfs.umask", "-5"}}, 7},    // left as it was
      {{{"dfs.umask", "027"}, {"dfs.umaskmode", "077"}}, 63},
      {{{"dfs.umaskmode", "077"}, {"dfs.umask", "027"}}, 63},
  };
  const int before = FCClusterConfParser::globalUmask.load();
  for (const Case &c : cases) {
    // Reset for each row, since the previous parser's mask would otherwise carry over. No row
    // configures 7, so finding 7 afterwards means the setting was ignored.
    FCClusterConfParser::globalUmask.store(7);
    Home h;
    h.Clusters("");
    h.Settings(c.settings);
    FCClusterConfParser p(h.dir());
    EXPECT_EQ(FCClusterConfParser::globalUmask.load(), c.want) << c.settings[0].first << "=" << c.settings[0].second;
  }
  FCClusterConfParser::globalUmask.store(before);
  EXPECT_EQ(ConfUmask("022") , 18);
  // 0777 is 511, and clearing the bits of 18 leaves 493, which is 0755.
  EXPECT_EQ(0777 & ~ConfUmask("022"), 0755);
  EXPECT_EQ(0777 & ~ConfUmask("18"), 0755);
}

struct Entry {
  std::string name;
  std::vector<std::string> hosts;  // "ip:port" of each spec's first address
};

// Names without an entry are skipped, so the result can be shorter than the list of names and
// positions need not match. Callers here pass one name at a time and read an empty result as "not
// found".
std::vector<Entry> Entries(FCClusterConfParser &p, const std::vector<std::string> &names) {
  std::vector<Entry> out;
  for (const std::string &n : names) {
    FCClusterConfEntry *e = p.LookupCluster(n.c_str());
    if (!e) continue;
    Entry x;
    x.name = e->name();
    for (CLDBHost *h : e->hosts()) {
      // The address is a number with the first octet in the top byte: 0x0A000001 prints as
      // 10.0.0.1.
      uint32_t ip = h->GetIp(0);
      char buf[64];
      snprintf(buf, sizeof(buf), "%u.%u.%u.%u:%d", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255,
               h->GetPort());
      x.hosts.push_back(buf);
    }
    out.push_back(x);
  }
  return out;
}

TEST(FCClusterConf, ClusterFileLines) {
  std::string thirteen = "big";
  // One spec more than an entry keeps, numbered so that the last survivor shows which one was
  // dropped.
  for (int i = 1; i <= 13; ++i) thirteen += " 10.0.0." + std::to_string(i) + ":7222";
  struct Case {
    const char *what;
    std::string text;
    std::vector<std::string> lookFor;
    // Runs parallel to lookFor, index by index. A spec written without a port is expected with
    // 7222.
    std::vector<std::vector<std::string>> wantHosts;  // per name looked for, empty: no entry
  } cases[] = {
      {"plain", "c1 10.0.0.1:7222 10.0.0.2\n", {"c1"}, {{"10.0.0.1:7222", "10.0.0.2:7222"}}},
      {"indented comment", "   # c0 10.0.0.9\nc1 10.0.0.1:7555\n", {"c0", "c1"}, {{}, {"10.0.0.1:7555"}}},
      {"no newline at the end", "c1 10.0.0.1:7222\nc2 10.0.0.2:7", {"c2"}, {{"10.0.0.2:7"}}},
      {"thirteen specs", thirteen + "\n", {"big"}, {{}}},
      {"only an option", "c3 secure=true\n", {"c3"}, {{}}},
      {"bad option", "c4 nosuchoption=1 10.0.0.4\n", {"c4"}, {{}}},
      {"runs of spaces", "c5    10.0.0.5:7000     10.0.0.6\n", {"c5"}, {{"10.0.0.5:7000", "10.0.0.6:7222"}}},
      {"tab is no separator", "c6\t10.0.0.6\n", {"c6", "c6\t10.0.0.6"}, {{}, {}}},
      {"empty lines", "\n\n   \nc7 10.0.0.7\n", {"c7"}, {{"10.0.0.7:7222"}}},
      {"names ignore case", "Mixed 10.0.0.8\n", {"mixed"}, {{"10.0.0.8:7222"}}},
      {"named spec", "c8 cldb1,10.0.0.9:7444\n", {"c8"}, {{"10.0.0.9:7444"}}},
  };
  for (auto &c : cases) {
    Home h;
    h.Clusters(c.text);
    FCClusterConfParser p(h.dir());
    // Holds for the malformed rows too: a bad line costs its own entry, not the whole parse.
    ASSERT_TRUE(p.initSuccess) << c.what;
    for (size_t i = 0; i < c.lookFor.size(); ++i) {
      std::vector<Entry> e = Entries(p, {c.lookFor[i]});
      // Handled before the general check, where this row's empty host list would mean that no
      // entry is expected. The entry does exist, with the first twelve specs, ending at 10.0.0.12.
      if (std::string(c.what) == "thirteen specs") {
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e[0].hosts.size(), 12u) << c.what;
        EXPECT_EQ(e[0].hosts.back(), "10.0.0.12:7222");
        continue;
      }
      if (c.wantHosts[i].empty()) {
        EXPECT_TRUE(e.empty()) << c.what << ": " << c.lookFor[i];
      } else {
        ASSERT_EQ(e.size(), 1u) << c.what;
        EXPECT_EQ(e[0].hosts, c.wantHosts[i]) << c.what;
      }
    }
    // The local entry comes last.
    EXPECT_NE(p.LookupCluster("127.0.0.1:7222"), nullptr) << c.what;
  }
}

TEST(FCClusterConf, DefaultNameAndLookups) {
  struct Case {
    const char *uri;
    // A missing port or port 0 becomes 7222, and the scheme is matched without regard to case. A
    // URI with no host, or with another scheme such as hdfs, leaves c1 from the cluster file as
    // the default.
    const char *defaultName;  // first entry
  } cases[] = {
      {"quorfs://10.0.0.5:7555/", "10.0.0.5:7555"}, {"quorfs://10.0.0.5", "10.0.0.5:7222"},
      {"quorfs://10.0.0.5:0", "10.0.0.5:7222"},     {"quorfs:///", "c1"},
      {"hdfs://nn:8020/", "c1"},                     {"QUORFS://10.0.0.6:7/", "10.0.0.6:7"},
  };
  for (const Case &c : cases) {
    Home h;
    h.Clusters("c1 cldb1,10.0.0.1:7222\n");
    h.Settings({{"fs.default.name", c.uri}});
    FCClusterConfParser p(h.dir());
    ASSERT_NE(p.GetDefaultClusterName(), nullptr);
    EXPECT_STREQ(p.GetDefaultClusterName(), c.defaultName) << c.uri;
    EXPECT_NE(p.LookupCluster("c1"), nullptr);
    // Compares pointers: the address and the host name must lead to the very entry that the
    // cluster name finds. Port 0 finds the spec listed at 7222, while an explicit 7000 below finds
    // nothing.
    EXPECT_EQ(p.LookupCluster("10.0.0.1", 0), p.LookupCluster("c1"));
    EXPECT_EQ(p.LookupCluster("cldb1", 7222), p.LookupCluster("c1"));
    EXPECT_EQ(p.LookupCluster("cldb1", 7000), nullptr);
    EXPECT_EQ(p.LookupCluster("", 0), nullptr);
    EXPECT_EQ(p.LookupCluster(nullptr), nullptr);
    uint64_t *ips = nullptr;
    ASSERT_EQ(p.GetClusterHostPorts(p.LookupCluster("c1"), &ips), 1);
    EXPECT_EQ(ips[0], (uint64_t(10) << 56 | uint64_t(1) << 32 | 7222));
    // GetClusterHostPorts hands over the array, so it is freed here.
    delete[] ips;
  }
}

TEST(FCClusterConf, MissingClusterFile) {
  Home h;
  h.Settings({{"fs.default.name", "quorfs://10.0.0.5:7555/"}});
  // Clusters was never called, so the file does not exist. Parsing reports failure, yet one entry
  // is still there to be counted.
  FCClusterConfParser p(h.dir());
  EXPECT_FALSE(p.initSuccess);
  EXPECT_EQ(p.numEntries(), 1u);
  // A home path of 5000 characters, beyond Linux's PATH_MAX of 4096, must fail cleanly and leave
  // no entries, unlike the parser above.
  std::string longHome(5000, 'x');
  FCClusterConfParser q(longHome.c_str());
  EXPECT_FALSE(q.initSuccess);
  EXPECT_EQ(q.numEntries(), 0u);
}

}  // namespace
}  // namespace fs
}  // namespace quor
