/*
 * Collects rows in memory as a linked list of encoded key entries plus one byte stream per family,
 * and reads a row's values back. A row is built by StartRow, AddData for its values, then
 * FinishRow, which share the current entry, its descriptor and two inline buffers. AddData puts a
 * value inline, in its family's stream, or in a holding buffer whose final place FinishRow chooses
 * once the row is complete. The iterator decodes an entry and copies values from either place into
 * the caller's buffer.
 */
#include "fs/server/db/spill.h"

#include <cerrno>
#include <cstring>

#include "fs/server/common/iovhandle.h"
#include "fs/server/db/dbcheck.h"

namespace quor {
namespace fs {

Spill::Spill(const int* familyIds, int count, TableSchemaBase* schema, bool fmtVersion2)
    : arena_(ArenaDbg::TagSpill), schema_(schema), fmtVersion_(fmtVersion2 ? 2 : 0) {
  // With zero families FindFamilyIndex finds nothing, so AddData returns EINVAL for any non-empty
  // value. The limit also keeps each index below 64, the width of inMemMask_.
  if (count > kMaxFamilies) {
    initStatus_ = EINVAL;
    count = 0;
  }
  nFamilies_ = count < 0 ? 0 : count;
  families_.reset(new FamilyWriter[nFamilies_ ? nFamilies_ : 1]);
  for (int i = 0; i < nFamilies_; i++) {
    families_[i].id = familyIds[i];
    const SchemaFamily* sf = schema_ ? schema_->FindFamily(familyIds[i]) : nullptr;
    if (sf != nullptr && sf->has_inmemory() && sf->inmemory()) inMemMask_ |= uint64_t{1} << i;
  }
  void* mem = arena_.AllocateAligned(sizeof(SpillKeyEntryDesc));
  curEntryData_ = new (mem) SpillKeyEntryDesc();
}

int Spill::FindFamilyIndex(int familyId) const {
  for (int i = 0; i < nFamilies_; i++) {
    if (families_[i].id == familyId) return i;
  }
  return -1;
}

void Spill::StartRow(const char* key, size_t keyLen) {
  // An entry left from an abandoned or empty row is reused; FinishRow clears curEntry_ only after
  // linking it into the list.
  if (curEntry_ == nullptr) {
    void* mem = arena_.AllocateAligned(sizeof(IdxEntry));
    curEntry_ = new (mem) IdxEntry();
  }
  curEntry_->key.CopyMem(StringRef(key, keyLen), &arena_);
  curEntry_->data = StringRef();
  curEntry_->next = nullptr;
  curEntryData_->nFam = 0;
  curEntryData_->inlineBufLen = 0;
  inlineBufferLen_ = 0;
  autoInlineBufferLen_ = 0;
  // Held-back values of an abandoned row must not leak into this one.
  for (int i = 0; i < nFamilies_; i++) {
    families_[i].autoInlineOff = -1;
    families_[i].autoInlineIdx = -1;
  }
}

void Spill::PlaceInline(SpillKeyEntryDesc::FamilyValue* v, const char* bytes, size_t len) {
  std::memcpy(inlineBuffer_ + inlineBufferLen_, bytes, len);
  v->offset = static_cast<uint32_t>(inlineBufferLen_);
  v->idAndFlag |= SpillKeyEntryDesc::kInlinedFlag;
  inlineBufferLen_ += static_cast<int>(len);
}

void Spill::PlaceInStream(SpillKeyEntryDesc::FamilyValue* v, FamilyWriter* fw,
                          const char* bytes, size_t len) {
  v->offset = static_cast<uint32_t>(fw->fiov.CurrentOffset());
  fw->fiov.CopyIn(bytes, len);
}

int Spill::AddData(int familyId, const char* bytes, size_t len) {
  if (len == 0) return 0;
  int idx = FindFamilyIndex(familyId);
  if (idx < 0 || familyId < 0) return EINVAL;
  if (curEntry_ == nullptr) return EINVAL;  // no row started
  if (curEntryData_->nFam >= static_cast<uint32_t>(SpillKeyEntryDesc::kMaxValues)) return E2BIG;
  FamilyWriter* fw = &families_[idx];
  // Stream offsets and lengths are 32-bit words of the key entry.
  if (len > UINT32_MAX || fw->fiov.CurrentOffset() + len > UINT32_MAX) return EFBIG;

  totCFSize_ += len;
  // The slot is taken now even for a held-back value, so the entry lists values in AddData order
  // whatever order their bytes are placed in.
  int valueIdx = static_cast<int>(curEntryData_->nFam++);
  SpillKeyEntryDesc::FamilyValue* v = &curEntryData_->values[valueIdx];
  v->idAndFlag = static_cast<uint32_t>(familyId);
  v->offset = 0;
  v->length = static_cast<uint32_t>(len);
  fw->sz += len;

  // Values of in-memory families go inline at once, whatever their size, while the row's 160 bytes
  // last: with 100 used, 60 more bytes fit and 61 go to the stream.
  if (idx < kMaxFamilies && (inMemMask_ >> idx & 1) != 0) {
    if (inlineBufferLen_ + len <= kMaxInlineBytes) {
      PlaceInline(v, bytes, len);
    } else {
      PlaceInStream(v, fw, bytes, len);
    }
    return 0;
  }
  // One held-back value per family and row: a second value of the family
  // goes to the stream, so each held-back value stays paired with its slot.
  if (fw->autoInlineOff < 0 && len <= kMaxAutoInlineValue &&
      len + autoInlineBufferLen_ + inlineBufferLen_ <= kMaxInlineBytes) {
    // Held-back bytes reserve no room against in-memory values added later. With 30 bytes held and
    // a 150-byte in-memory value following, FinishRow finds 180 above 160 and sends the 30 to the
    // stream.
    fw->autoInlineOff = autoInlineBufferLen_;
    fw->autoInlineIdx = valueIdx;
    std::memcpy(autoInlineBuffer_ + autoInlineBufferLen_, bytes, len);
    autoInlineBufferLen_ += static_cast<int>(len);
    return 0;
  }
  PlaceInStream(v, fw, bytes, len);
  return 0;
}

void Spill::FinishRow(const SpillRowMeta& meta) {
  if (curEntry_ == nullptr) return;
  SpillKeyEntryDesc* desc = curEntryData_;
  if (desc->nFam == 0) return;  // dropped; the entry record is reused
  totKeySize_ += curEntry_->key.size();

  // Held-back values go last, in family order, inline while they fit.
  for (int i = 0; i < nFamilies_; i++) {
    FamilyWriter* fw = &families_[i];
    if (fw->autoInlineOff < 0) continue;
    SpillKeyEntryDesc::FamilyValue* v = &desc->values[fw->autoInlineIdx];
    const char* bytes = autoInlineBuffer_ + fw->autoInlineOff;
    if (inlineBufferLen_ + v->length <= kMaxInlineBytes) {
      PlaceInline(v, bytes, v->length);
    } else {
      PlaceInStream(v, fw, bytes, v->length);
    }
    fw->autoInlineOff = -1;
    fw->autoInlineIdx = -1;
  }
  desc->inlineBufLen = static_cast<uint32_t>(inlineBufferLen_);

  if (fmtVersion_ == 2) {
    // Held-back values must be settled before this, since the size includes inlineBufLen. Two
    // values and 10 inline bytes give 4 + 24 + 10 = 38, so the inline bytes start at out + 28.
    size_t sz = desc->EncodedSize();
    char* out = static_cast<char*>(arena_.Allocate(sz));
    desc->EncodeHeaderAndValues(out);
    std::memcpy(out + sz - desc->inlineBufLen, inlineBuffer_, desc->inlineBufLen);
    curEntry_->data = StringRef(out, sz);
  } else {
    // The message is reused across rows, so the previous row's values and inline bytes must go;
    // the latter are set below only when there are some.
    v0EntryData_.Clear();
    for (uint32_t i = 0; i < desc->nFam; i++) {
      SpillKeyEntry_FamilyValue* fv = v0EntryData_.add_values();
      fv->set_id(desc->values[i].Id());
      fv->set_offset(desc->values[i].offset);
      fv->set_length(desc->values[i].length);
      fv->set_inlined(desc->values[i].Inlined());
    }
    if (desc->inlineBufLen > 0) v0EntryData_.set_inlinevalue(inlineBuffer_, desc->inlineBufLen);
    // ByteSizeLong must come first: it caches the sizes that the serialization call relies on.
    size_t sz = v0EntryData_.ByteSizeLong();
    char* out = static_cast<char*>(arena_.Allocate(sz ? sz : 1));
    v0EntryData_.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(out));
    curEntry_->data = StringRef(out, sz);
  }

  if (lastEntry_ == nullptr) {
    firstEntry_ = curEntry_;
  } else {
    lastEntry_->next = curEntry_;
  }
  lastEntry_ = curEntry_;
  nKeys_++;
  if (meta.hasDeletes_) nKeysWithDelete_++;
  curEntry_ = nullptr;
}

int SpillKeyFamilyDataIterator::SetSpillIdxEntry(const IdxEntry* entry) {
  idxEntry_ = entry;
  familyIndex_ = 0;
  int rc = ParseKeyEntry(spill_->GetFmtVersion(), entry->data.data(), entry->data.size(), &desc_,
                         &inline_);
  // A failed parse leaves desc_ unspecified; a count of zero makes GetNext report the end instead
  // of reading it.
  if (rc != 0) desc_.nFam = 0;
  return rc;
}

bool SpillKeyFamilyDataIterator::GetNext(int* familyId, const char** bytes, size_t* len) {
  if (idxEntry_ == nullptr || familyIndex_ >= desc_.nFam) return false;
  const SpillKeyEntryDesc::FamilyValue& v = desc_.values[familyIndex_];
  // Growing to twice the need lets later values up to that size skip a resize: 100 bytes needed
  // gives 200. The value's length is therefore *len, not the buffer's size.
  if (buf_->size() < v.length) buf_->resize(2 * static_cast<size_t>(v.length));
  if (v.Inlined()) {
    // ParseKeyEntry checked that inline values lie inside the inline bytes.
    std::memcpy(&(*buf_)[0], inline_.data() + v.offset, v.length);
  } else {
    int idx = spill_->FindFamilyIndex(v.Id());
    if (idx < 0) return false;
    const FixedIOVWriter& fiov = spill_->GetFamilyWriter(idx)->fiov;
    size_t streamLen = fiov.CurrentOffset();
    // Subtracting after the offset check avoids a 32-bit sum that could wrap: in a stream of 100
    // bytes, offset 90 leaves 10, so length 20 is refused.
    if (v.offset > streamLen || v.length > streamLen - v.offset) return false;
    if (v.length > 0) {
      IOVHandler h(const_cast<struct iovec*>(fiov.vecs()), fiov.NVecsUsed(),
                   static_cast<int>(streamLen));
      if (h.CopyOut(&(*buf_)[0], static_cast<int>(v.length), static_cast<int>(v.offset)) != 0) {
        return false;
      }
    }
  }
  *familyId = v.Id();
  *bytes = buf_->data();
  *len = v.length;
  familyIndex_++;
  return true;
}

}  // namespace fs
}  // namespace quor
