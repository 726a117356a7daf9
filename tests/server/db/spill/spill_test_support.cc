/*
 * Stands in for the table schema and for the loader that drains a spill writer. WriteAll asks the
 * writer for one region after another, flattens its vectors into the file image at the region's
 * offset, and tracks runs of adjoining regions. At a flush it hands the block count back before
 * asking for the next region, because the writer puts that count in its completed entry.
 */
#include "tests/server/db/spill/spill_test_support.h"

namespace quor {
namespace fs {
namespace spilltest {

void TestSchema::AddFamily(int id, bool inMemory, int compression) {
  SchemaFamily sf;
  sf.set_id(id);
  if (inMemory) sf.set_inmemory(true);
  if (compression >= 0) sf.set_compression(static_cast<FileCompressionType>(compression));
  families_[id] = sf;
}

// The pointer leads into the map and stays valid while the schema lives, since map nodes do not
// move when families are added. An unknown id gives null.
const SchemaFamily* TestSchema::FindFamily(int familyId) {
  auto it = families_.find(familyId);
  return it == families_.end() ? nullptr : &it->second;
}

std::string Flatten(const SpillWriteRegion& r) {
  std::string s;
  for (int i = 0; i < r.numIov; i++) {
    s.append(static_cast<const char*>(r.iovs[i].iov_base), r.iovs[i].iov_len);
  }
  return s;
}

// Besides the writer's own errors it returns -1 when a region's vectors do not add up to its
// length or the writer does not end within 10000 calls, -2 for a run that starts off a 64 KiB
// boundary, and -3 when the writer ends with a run not yet flushed.
int WriteAll(SpillWriter* w, std::string* file, std::vector<RegionCopy>* regions) {
  // Gathers neighbouring regions of equal compression settings into runs and
  // counts the 8 KiB blocks of each run, as the bulk loader does.
  uint64_t blocks = 0;
  bool inRun = false;
  uint64_t runStart = 0, runLen = 0;
  bool runCompress = false;
  uint8_t runType = 0;
  auto endRun = [&]() {
    // Counts blocks touched, partly filled ones included: a run of 70000 bytes at 524288 gives 73
    // - 64 = 9.
    if (inRun) blocks += (runStart + runLen + 8191) / 8192 - runStart / 8192;
    inRun = false;
  };
  for (int guard = 0; guard < 10000; guard++) {
    SpillWriteRegion r;
    int rc = w->GetNextWriteRegion(&r);
    if (rc != 0) return rc;
    regions->push_back({r.offset, r.len, r.padLen, r.canCompress != 0, r.markCompressFailed != 0,
                        r.needFlush != 0, r.writeDone != 0, r.compressorType, w->GetState()});
    if (r.len > 0) {
      std::string bytes = Flatten(r);
      if (bytes.size() != r.len) return -1;
      if (file->size() < r.offset + r.len) file->resize(r.offset + r.len, '\0');
      file->replace(r.offset, r.len, bytes);
      // Padding is not in runLen, so a padded region ends its run: 524288 + 70000 is 594288, not
      // the next region's 655360.
      bool joins = inRun && runStart + runLen == r.offset && runCompress == (r.canCompress != 0) &&
                   runType == r.compressorType;
      if (!joins) {
        endRun();
        // A run must start on a 64 KiB boundary.
        if (r.offset % 65536 != 0) return -2;
        inRun = true;
        runStart = r.offset;
        runLen = 0;
        runCompress = r.canCompress != 0;
        runType = r.compressorType;
      }
      runLen += r.len;
    }
    // Comes after the bytes are placed, because a region can carry both data and the flush flag,
    // and its blocks belong to this flush.
    if (r.needFlush) {
      endRun();
      w->AddSpillUsageNumBlocks(0, static_cast<int64_t>(blocks));
      blocks = 0;
    }
    if (r.writeDone) return inRun ? -3 : 0;
  }
  return -1;
}

std::string Flatten(const FixedIOVWriter& w) {
  std::string s;
  for (int i = 0; i < w.NVecsUsed(); i++) {
    s.append(static_cast<const char*>(w.vecs()[i].iov_base), w.vecs()[i].iov_len);
  }
  return s;
}

}  // namespace spilltest
}  // namespace fs
}  // namespace quor
