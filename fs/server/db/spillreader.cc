/*
 * Opens a spill file held in memory and turns row keys back into family values. Open has to
 * succeed first: it decodes the header, parses the entry behind the key index, checks the ranges
 * the entry names and opens the index. GetRow and ForEachRow then pass a row's index record to
 * DecodeValues, which takes inlined values from the record itself and the others from the family
 * streams. FillSpillMapEntry works apart from the class, rebuilding an entry stored as one or two
 * records.
 */
#include "fs/server/db/spillreader.h"

#include <cerrno>

#include "fs/common/gtrace.h"
#include "fs/server/db/bloomfilter.h"
#include "fs/server/db/coding.h"
#include "fs/server/db/spillkeyentry.h"
#include "fs/server/db/spillwriter.h"

namespace quor {
namespace fs {

// The modulo lets a hint past the last family wrap: with 3 families and a hint of 3 the search
// starts at 0. Ids looked up in entry order are thus found on the first probe.
int FindFamilyEntry(const SpillMapEntry& entry, int familyId, int* hint) {
  const int n = entry.families_size();
  int start = (hint != nullptr && *hint >= 0) ? *hint : 0;
  for (int k = 0; k < n; k++) {
    int i = (start + k) % n;
    if (entry.families(i).id() == familyId) {
      if (hint != nullptr) *hint = i + 1;
      return i;
    }
  }
  return -1;
}

namespace {

bool SameFid(const FidMsg& a, const FidMsg& b) {
  return a.cid() == b.cid() && a.cinum() == b.cinum() && a.uniq() == b.uniq();
}

bool ParseValue(const std::string& v, SpillMapEntry* out) {
  // ParseFromArray takes an int, so a longer value is refused before the cast could change its
  // length.
  return v.size() <= INT32_MAX && out->ParseFromArray(v.data(), static_cast<int>(v.size()));
}

}  // namespace

int FillSpillMapEntry(const KvMsg& record, uint32_t index, SpillMapEntry* entry) {
  const uint32_t key = record.key().intkey();
  if (key == index) {
    SpillMapEntry parsed;
    if (!ParseValue(record.value(), &parsed)) {
      GTRACE_ERROR(FS_SERVER_DB_SPILL_CC, Module::DB, "Invalid SpillMapEntry: parse failed");
      return EINVAL;
    }
    if (!parsed.has_fid()) {
      GTRACE_ERROR(FS_SERVER_DB_SPILL_CC, Module::DB, "Invalid SpillMapEntry: no fid");
      return EINVAL;
    }
    for (int i = 0; i < parsed.families_size(); i++) {
      if (!parsed.families(i).has_id()) {
        GTRACE_ERROR(FS_SERVER_DB_SPILL_CC, Module::DB,
                     "Invalid SpillMapEntry: no familyId, for %d FamilyEntry", i);
        return EINVAL;
      }
    }
    entry->Swap(&parsed);
    return 0;
  }
  if (key != (index | kSpillMapEntryExtnBit) || (index & kSpillMapEntryExtnBit) != 0) {
    return ENOENT;
  }
  SpillMapEntry extn;
  if (!ParseValue(record.value(), &extn)) {
    GTRACE_ERROR(FS_SERVER_DB_SPILL_CC, Module::DB,
                 "Invalid SpillMapEntry: parse failed for extn entry");
    return EINVAL;
  }
  if (!extn.has_fid()) {
    GTRACE_ERROR(FS_SERVER_DB_SPILL_CC, Module::DB, "Invalid SpillMapEntry: no fid in extn entry");
    return EINVAL;
  }
  if (!entry->has_fid() || !SameFid(extn.fid(), entry->fid())) {
    GTRACE_ERROR(FS_SERVER_DB_SPILL_CC, Module::DB, "Invalid SpillMapEntries: fids mismatch");
    return EINVAL;
  }
  if (!extn.has_bloom()) {
    GTRACE_ERROR(FS_SERVER_DB_SPILL_CC, Module::DB,
                 "Invalid SpillMapEntry: no bloom in extn entry");
    return EINVAL;
  }
  GTRACE_DEBUG(FS_SERVER_DB_SPILL_CC, Module::DB, "merging spillMapEntry %d spillFid %u.%u.%u",
               static_cast<int>(index), extn.fid().cid(), extn.fid().cinum(), extn.fid().uniq());
  // Merging appends repeated fields and overwrites singular ones that are set, so an extension
  // holding just a fid and a bloom adds the filter and leaves the families alone.
  entry->MergeFrom(extn);
  return 0;
}

namespace {

bool InFile(uint64_t off, uint64_t len, size_t fileLen) {
  // Subtracting instead of adding keeps huge values from wrapping: off 90 and len 20 in a 100-byte
  // file compare 20 with 10 and fail.
  return off <= fileLen && len <= fileLen - off;
}

}  // namespace

int SpillFileReader::Open(const char* file, size_t len, const SpillMapEntry* completed) {
  if (len < kSpillHeaderSize || DecodeFixed32(file) != SpillHeaderMagic) return EINVAL;
  keyIndexLength_ = DecodeFixed32(file + 4);
  uint32_t word = DecodeFixed32(file + 8);
  // One word packs 8 bits of spill id below a 16-bit entry size: 0x00012C05 gives index 5 and size
  // 300.
  spillIndex_ = word & 0xff;
  smeSize_ = (word >> 8) & 0xffff;
  const uint64_t smeOff = uint64_t{kSpillHeaderSize} + keyIndexLength_;
  if (!InFile(smeOff, smeSize_, len)) return EINVAL;
  entry_.Clear();
  if (!entry_.ParseFromArray(file + smeOff, static_cast<int>(smeSize_))) return EINVAL;
  if (!entry_.has_fid()) return EINVAL;
  // SpillWriter serializes the file's own entry before it sets the usage and inline bloom, so a
  // completed entry replaces it whole. The checks below run on whichever is in use.
  if (completed != nullptr) {
    if (!completed->has_fid()) return EINVAL;
    entry_ = *completed;
  }
  // The index has to start right behind the header at offset 0, so an entry for a spill appended
  // further into a file is refused.
  if (entry_.keyidxoffset() != kSpillHeaderSize || entry_.keyidxlength() != keyIndexLength_ ||
      entry_.ldbidxlength() > entry_.keyidxlength()) {
    return EINVAL;
  }
  for (const SpillMapEntry_FamilyEntry& fe : entry_.families()) {
    if (!fe.has_id()) return EINVAL;
    if (fe.has_length() && !InFile(fe.offset(), fe.length(), len)) return EINVAL;
  }
  // A stored length means the filter is a region of the file; otherwise it is the one inside the
  // entry, perhaps empty. The offset is signed, so it is tested before the cast.
  if (entry_.has_bloomlength()) {
    if (entry_.bloomoffset() < 0 ||
        !InFile(static_cast<uint32_t>(entry_.bloomoffset()), entry_.bloomlength(), len)) {
      return EINVAL;
    }
    bloom_.assign(file + entry_.bloomoffset(), entry_.bloomlength());
  } else {
    bloom_ = entry_.bloom();
  }
  if (keyIndex_.Open(file + kSpillHeaderSize, keyIndexLength_, entry_.ldbidxlength()) != 0) {
    return EINVAL;
  }
  file_ = file;
  len_ = len;
  return 0;
}

int SpillFileReader::DecodeValues(const char* data, size_t len, Values* values) const {
  SpillKeyEntryDesc desc;
  std::string inlineBytes;
  if (ParseKeyEntry(static_cast<int>(entry_.keyidxfmtversion()), data, len, &desc,
                    &inlineBytes) != 0) {
    return EINVAL;
  }
  values->clear();
  int hint = 0;
  for (uint32_t i = 0; i < desc.nFam; i++) {
    const SpillKeyEntryDesc::FamilyValue& v = desc.values[i];
    if (v.Inlined()) {
      values->emplace_back(v.Id(), inlineBytes.substr(v.offset, v.length));
      continue;
    }
    int fi = FindFamilyEntry(entry_, v.Id(), &hint);
    if (fi < 0) return EINVAL;
    const SpillMapEntry_FamilyEntry& fe = entry_.families(fi);
    // Open has checked the stream against the file; this keeps the value within its own family's
    // stream, whose start v.offset counts from.
    if (v.offset > fe.length() || v.length > fe.length() - v.offset) return EINVAL;
    values->emplace_back(v.Id(), std::string(file_ + fe.offset() + v.offset, v.length));
  }
  return 0;
}

int SpillFileReader::GetRow(const char* key, size_t keyLen, Values* values) const {
  std::string entry;
  int rc = keyIndex_.Get(key, keyLen, &entry);
  if (rc != 0) return rc;
  return DecodeValues(entry.data(), entry.size(), values);
}

int SpillFileReader::ForEachRow(
    const std::function<int(const std::string&, const Values&)>& fn) const {
  Values values;
  return keyIndex_.ForEach([&](const std::string& key, const char* v, size_t vlen) {
    // One Values object is reused for all rows, so fn must copy what it wants to keep after it
    // returns.
    int rc = DecodeValues(v, vlen, &values);
    return rc != 0 ? rc : fn(key, values);
  });
}

bool SpillFileReader::BloomMayContain(const char* key, size_t keyLen) const {
  if (bloom_.empty()) return true;
  BloomFilter f;
  f.Init(reinterpret_cast<uint8_t*>(const_cast<char*>(bloom_.data())), bloom_.size(),
         entry_.bloombitsperkey(), false);
  return f.MayContain(key, keyLen);
}

}  // namespace fs
}  // namespace quor
