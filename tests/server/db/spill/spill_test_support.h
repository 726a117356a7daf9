// Helpers shared by the spill tests: a table schema, flattening of regions,
// and a loader stand-in that writes a spill's regions into a flat file.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "fs/proto/dbserver.pb.h"
#include "fs/server/db/coding.h"
#include "fs/server/db/spillwriter.h"
#include "fs/server/db/tableschemabase.h"

namespace quor {
namespace fs {
namespace spilltest {

class TestSchema : public TableSchemaBase {
 public:
  // compression < 0: none set.
  void AddFamily(int id, bool inMemory, int compression = -1);
  const SchemaFamily* FindFamily(int familyId) override;

 private:
  std::map<int, SchemaFamily> families_;
};

std::string Flatten(const SpillWriteRegion& r);
// The bytes a writer holds, its vectors in order.
std::string Flatten(const FixedIOVWriter& w);

// A copy of one region as the writer produced it.
struct RegionCopy {
  uint64_t offset;
  uint32_t len;
  uint32_t padLen;
  bool canCompress, markCompressFailed, needFlush, writeDone;
  uint8_t compressorType;
  std::string state;  // the writer's state name when it was produced
};

// Drives the writer to the end, placing every region's bytes at its offset
// in *file and reporting 8 KiB blocks at each flush as the loader does.
// Returns the writer's first error, else 0.
int WriteAll(SpillWriter* w, std::string* file, std::vector<RegionCopy>* regions);

}  // namespace spilltest
}  // namespace fs
}  // namespace quor
