// The table administration natives of com.quor.fs.jni.QuorClient: open and
// create tables, column families, table attributes, tablet listings, and
// split, merge, pack and stat of one tablet. Messages cross as serialized
// protobuf-lite bytes; every failure is a positive errno in the Java error
// object. No native keeps anything between calls.
//
// Table handles: opentable hands Java an inode with one reference recorded
// in the handle table (closeFile takes it back). The other path natives open
// the table for the one call and close it before they return.
//
// Threading: any Java thread; the client operations are safe for concurrent
// callers. Path natives run under the identity of their QuorUserInfo; the
// tablet natives, which take none, under the client's default identity.
#include <jni.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "baseutils/src/cc/jniutil.h"
#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/table/dbclient.h"
#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "fs/client/fileclient/cc/jni/jni_handles.h"
#include "fs/client/fileclient/cc/table/tableinode.h"
#include "fs/common/export.h"
#include "fs/common/fileids.h"
#include "fs/common/gtrace.h"
#include "fs/server/db/stringref.h"

using namespace quor::fs;

namespace {

constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_JNI_QUORCLIENT_CC;
// Tablet descriptions asked for per listing.
constexpr int kTabletsPerListing = 50;

int Positive(int e) { return e < 0 ? -e : e; }

bool ClearPending(JNIEnv *env) {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionClear();
  return true;
}

// Parses Java bytes as one lite message. A null array, one that could not
// be copied, or bytes that are not a complete message give false.
bool ParseBytes(const JavaBytes &bytes, google::protobuf::MessageLite *msg) {
  if (bytes.isNull() || !bytes.data() || bytes.size() < 0) return false;
  return msg->ParseFromArray(bytes.data(), bytes.size());
}

// A new Java byte array of a reply; null when it is too large for Java or
// cannot be made (the VM's error stays pending for the caller).
jbyteArray SerializedToJava(JNIEnv *env, const google::protobuf::MessageLite &msg) {
  std::string bytes;
  if (msg.ByteSizeLong() > size_t(INT_MAX) || !msg.SerializeToString(&bytes)) return nullptr;
  return NewJavaBytes(env, reinterpret_cast<const uint8_t *>(bytes.data()), int(bytes.size()));
}

// Steps shared by the path natives after their argument checks: the
// caller's identity, the table opened for this call, `op` on it, the table
// closed again, and the error (with a trail path for 136) into the error
// object. `op` returns 0 or an errno. Returns the call's positive error.
template <typename Op>
int OnTable(JNIEnv *env, QuorClient *c, const char *path, jobject errorValue, jobject userInfo, Op op) {
  ScopedThreadUser user(env, c, userInfo);
  int err = Positive(user.rc());
  char *trailpath = nullptr;
  if (err == 0) {
    int openErr = 0;
    Inode *table = c->OpenTable(path, &trailpath, &openErr);
    if (!table) {
      err = Positive(openErr);
      if (err == 0) err = EINVAL;
    } else {
      err = Positive(op(table));
      c->CloseTable(table);
    }
  }
  if (err != 0) FillErrorAndTrailPath(env, err, errorValue, &trailpath, nullptr);
  free(trailpath);
  return err;
}

// The bad-client-handle answer of every native.
void BadClient(JNIEnv *env, jobject errorValue) {
  GTRACE_ERROR(kFile, Module::JniCommon, "table native called with an invalid client handle");
  SetErrorField(env, errorValue, EINVAL);
}

// Column-family create and modify share everything but their texts and
// operation.
void FamilyChange(JNIEnv *env, jlong clntPtr, jstring jtpath, jstring jcfname, jbyteArray jschfamily,
                  jobject errorValue, jobject userInfo, const char *what,
                  int (*op)(QuorClient *, const FidMsg *, const char *, ColumnFamilyAttr *)) {
  QuorClient *c = ClientFromHandle(clntPtr);
  if (!ErrorObjectUsable(env, errorValue)) c = nullptr;  // refused like a bad handle
  if (!c) return BadClient(env, errorValue);
  JavaName path(env, jtpath);
  JavaString name(env, jcfname);
  JavaBytes bytes(env, jschfamily);
  const char *fail = nullptr;
  ColumnFamilyAttr attr;
  if (!path.get()) fail = "could not get path name ";
  else if (!name.get()) fail = "could not get column name ";
  else if (bytes.isNull() || !bytes.data()) fail = "could not get SchemaFamily";
  else if (!ParseBytes(bytes, &attr)) fail = "schemaFamily could not be parsed.";
  if (fail) {
    GTRACE_ERROR(kFile, Module::JniCommon, "%s failed, %s", what, fail);
    SetErrorField(env, errorValue, EINVAL);
    return;
  }
  OnTable(env, c, path.get(), errorValue, userInfo,
          [&](Inode *t) { return op(c, &t->primaryFid_, name.get(), &attr); });
}

// The table's listing, `kTabletsPerListing` descriptions at a time from
// `key` on. 0 with the reply, or the request's error or the reply's status.
int ListTablets(QuorClient *c, Inode *table, const std::string &key, TabletLookupResponse *resp) {
  int err = c->GetTabletsRPC(table, StringRef(key.data(), key.size()), kTabletsPerListing, resp);
  if (err == 0 && resp->status() != 0) err = resp->status();
  return err;
}

// Tells every tablet of the table the schema version `vn`. Failures end the
// walk and are not reported. The walk also ends when a listing does not move
// past its start key, so a server that repeats itself cannot hold the call.
void RefreshTablets(QuorClient *c, Inode *table, uint64_t vn) {
  std::string key;
  for (;;) {
    TabletLookupResponse resp;
    if (ListTablets(c, table, key, &resp) != 0) return;
    for (const TabletDesc &d : resp.desc()) (void)c->SchemaRefresh(&d.fid(), vn);
    if (resp.desc_size() == 0) return;
    const std::string &end = resp.desc(resp.desc_size() - 1).endkey();
    if (end.empty()) return;
    if (!key.empty() && StringRef(end).Compare(StringRef(key)) <= 0) {
      GTRACE_ERROR(kFile, Module::JniCommon, "ModifyTableAttr, tablet listing does not advance, refresh stopped");
      return;
    }
    key = end;
  }
}

// The tablet natives' shared front: the fid text read and parsed. On
// failure the error is already in the error object and false comes back.
bool TabletFid(JNIEnv *env, const JavaString &text, jobject errorValue, const char *name, const char *noText,
               const char *emptyText, FidMsg *fid) {
  if (!text.get()) {
    GTRACE_ERROR(kFile, Module::JniCommon, "%s", noText);
    SetErrorField(env, errorValue, EINVAL);
    return false;
  }
  if (text.length() == 0) {
    GTRACE_ERROR(kFile, Module::JniCommon, "%s", emptyText);
    SetErrorField(env, errorValue, EINVAL);
    return false;
  }
  if (name) GTRACE_DEBUG(kFile, Module::JniCommon, " -- Enter JNI %s -- fid = %s", name, text.get());
  if (createFidFromStr(text.get(), fid) != 0) {
    SetErrorField(env, errorValue, EINVAL);
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

QUOR_EXPORT JNIEXPORT jlong JNICALL Java_com_quor_fs_jni_QuorClient_opentable(JNIEnv *env, jobject, jlong clntPtr,
                                                                            jstring jpath, jobject errorValue,
                                                                            jobject userInfo) {
  QuorClient *c = ClientFromHandle(clntPtr);
  if (!ErrorObjectUsable(env, errorValue)) c = nullptr;  // refused like a bad handle
  if (!c) {
    BadClient(env, errorValue);
    return 0;
  }
  JavaName path(env, jpath);
  if (!path.get()) {
    GTRACE_ERROR(kFile, Module::JniCommon, "OpenTable failed, could not get path name ");
    SetErrorField(env, errorValue, EINVAL);
    return 0;
  }
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Enter JNI OpenTable -- %s", path.get());
  ScopedThreadUser user(env, c, userInfo);
  int err = Positive(user.rc());
  char *trailpath = nullptr;
  Inode *table = nullptr;
  if (err == 0) {
    table = c->OpenTable(path.get(), &trailpath, &err);
    err = Positive(err);
    if (!table && err == 0) err = EINVAL;
  }
  if (table) {
    GTRACE_DEBUG(kFile, Module::JniCommon, "-- Exit JNI OpenTable -- %s, inode %p, err 0", path.get(), table);
    return AddInodeHandle(c, table);
  }
  FillErrorAndTrailPath(env, err, errorValue, &trailpath, nullptr);
  free(trailpath);
  GTRACE_DEBUG(kFile, Module::JniCommon, "-- Exit JNI OpenTable -- %s, inode %p, err %lld", path.get(), table,
               int64_t(err));
  return 0;
}

QUOR_EXPORT JNIEXPORT jstring JNICALL Java_com_quor_fs_jni_QuorClient_createtable(
    JNIEnv *env, jobject, jlong clntPtr, jstring jpath, jstring juser, jbyteArray jattr, jbyteArray jaces, jint mode,
    jobjectArray jsplitKeys, jboolean needServerInfo, jobject errorValue, jobject userInfo) {
  QuorClient *c = ClientFromHandle(clntPtr);
  if (!ErrorObjectUsable(env, errorValue)) c = nullptr;  // refused like a bad handle
  if (!c) {
    BadClient(env, errorValue);
    return nullptr;
  }
  JavaName path(env, jpath);
  JavaBytes attrBytes(env, jattr);
  JavaBytes acesBytes(env, jaces);
  if (!path.get()) {
    GTRACE_ERROR(kFile, Module::JniCommon, "CreateTable failed, could not get path name ");
    SetErrorField(env, errorValue, EINVAL);
    return nullptr;
  }
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Enter JNI CreateTable -- %s", path.get());

  // Split keys are copied whole, each exactly its length; a null key or one
  // that cannot be read fails the call before anything is created.
  std::vector<std::string> keys;
  if (jsplitKeys) {
    jsize n = env->GetArrayLength(jsplitKeys);
    keys.resize(size_t(n));
    for (jsize i = 0; i < n; ++i) {
      jbyteArray k = static_cast<jbyteArray>(env->GetObjectArrayElement(jsplitKeys, i));
      if (!k) {
        ClearPending(env);
        GTRACE_ERROR(kFile, Module::JniCommon, "CreateTable failed, split key %lld is null", int64_t(i));
        SetErrorField(env, errorValue, EINVAL);
        return nullptr;
      }
      jsize len = env->GetArrayLength(k);
      keys[size_t(i)].resize(size_t(len));
      if (len > 0) env->GetByteArrayRegion(k, 0, len, reinterpret_cast<jbyte *>(&keys[size_t(i)][0]));
      env->DeleteLocalRef(k);
      if (ClearPending(env)) {
        GTRACE_ERROR(kFile, Module::JniCommon, "CreateTable failed, could not read split key %lld", int64_t(i));
        SetErrorField(env, errorValue, EINVAL);
        return nullptr;
      }
    }
  }
  std::vector<StringRef> splitKeys;
  splitKeys.reserve(keys.size());
  for (const std::string &k : keys) splitKeys.emplace_back(k.data(), k.size());

  ScopedThreadUser user(env, c, userInfo);
  if (user.rc() != 0) {
    FillErrorAndTrailPath(env, Positive(user.rc()), errorValue, nullptr, nullptr);
    return nullptr;
  }
  JavaString userName(env, juser);
  if (!userName.isNull() && !userName.get()) {
    // Creating as the caller instead of the named user would be a silent change.
    GTRACE_ERROR(kFile, Module::JniCommon, "CreateTable failed, could not get user name");
    SetErrorField(env, errorValue, EINVAL);
    return nullptr;
  }
  TableAttr attr;
  TableAces aces;
  if (!ParseBytes(attrBytes, &attr)) {
    GTRACE_ERROR(kFile, Module::JniCommon, "CreateTable failed, TableAttr could not be parsed.");
    SetErrorField(env, errorValue, EINVAL);
    return nullptr;
  }
  if (!ParseBytes(acesBytes, &aces)) {
    GTRACE_ERROR(kFile, Module::JniCommon, "CreateTable failed, TableAces could not be parsed.");
    SetErrorField(env, errorValue, EINVAL);
    return nullptr;
  }
  FidMsg fid;
  int err = Positive(apiCommonCreateTable(c, path.get(), &fid, userName.get(), mode, &attr, &aces,
                                          splitKeys.empty() ? nullptr : splitKeys.data(),
                                          uint32_t(splitKeys.size())));
  GTRACE_DEBUG(kFile, Module::JniCommon, "-- Exit JNI CreateTable -- %s, err %lld", path.get(), int64_t(err));
  if (err != 0) {
    FillErrorAndTrailPath(env, err, errorValue, nullptr, nullptr);
    return nullptr;
  }
  if (!needServerInfo) return nullptr;

  std::vector<char *> hosts;
  std::vector<uint16_t> ports;
  const char *master = nullptr;
  uint16_t masterPort = 0;
  int rc = c->cidCache().GetHostsPortsForCid(fid.cid(), &hosts, &ports, &master, &masterPort);
  char server[64] = {0};
  bool found = rc == 0 && !hosts.empty() && master && master[0] != '\0';
  if (found) snprintf(server, sizeof server, "%s:%d", master, int(masterPort));
  for (char *h : hosts) free(h);
  if (!found) {
    GTRACE_ERROR(kFile, Module::JniCommon, "CreateTable, Could not get server info for cid %llu",
                 (unsigned long long)fid.cid());
    return nullptr;
  }
  return NewJString(env, server);
}

QUOR_EXPORT JNIEXPORT jbyteArray JNICALL Java_com_quor_fs_jni_QuorClient_listcolumnfamily(
    JNIEnv *env, jobject, jlong clntPtr, jstring jtpath, jboolean wantAces, jobject errorValue, jobject userInfo) {
  QuorClient *c = ClientFromHandle(clntPtr);
  if (!ErrorObjectUsable(env, errorValue)) c = nullptr;  // refused like a bad handle
  if (!c) {
    BadClient(env, errorValue);
    return nullptr;
  }
  JavaName path(env, jtpath);
  if (!path.get()) {
    GTRACE_ERROR(kFile, Module::JniCommon, "ListColumnFamily failed, could not get path name ");
    SetErrorField(env, errorValue, EINVAL);
    return nullptr;
  }
  jbyteArray out = nullptr;
  OnTable(env, c, path.get(), errorValue, userInfo, [&](Inode *t) {
    if (wantAces) {
      ColumnFamilyScanResponse resp;
      int err = c->ListColumnFamily(&t->primaryFid_, true, &resp);
      if (err == 0) out = SerializedToJava(env, resp);
      return err;
    }
    TableSide *side = TableOf(t);
    if (!side) return EINVAL;
    size_t len = 0;
    char *bytes = nullptr;
    side->GetSerializedSchemaBytes(c, &len, &bytes);
    if (len > 0 && len <= size_t(INT_MAX))
      out = NewJavaBytes(env, reinterpret_cast<const uint8_t *>(bytes), int(len));
    delete[] bytes;
    return 0;
  });
  return out;
}

QUOR_EXPORT JNIEXPORT void JNICALL Java_com_quor_fs_jni_QuorClient_createcolumnfamily(
    JNIEnv *env, jobject, jlong clntPtr, jstring jtpath, jstring jcfname, jbyteArray jschfamily, jobject errorValue,
    jobject userInfo) {
  FamilyChange(env, clntPtr, jtpath, jcfname, jschfamily, errorValue, userInfo, "CreateColumnFamily",
               apiCommonCreateColumnFamily);
}

QUOR_EXPORT JNIEXPORT void JNICALL Java_com_quor_fs_jni_QuorClient_modifycolumnfamily(
    JNIEnv *env, jobject, jlong clntPtr, jstring jtpath, jstring jcfname, jbyteArray jschfamily, jobject errorValue,
    jobject userInfo) {
  FamilyChange(env, clntPtr, jtpath, jcfname, jschfamily, errorValue, userInfo, "ModifyColumnFamily",
               apiCommonModifyColumnFamily);
}

QUOR_EXPORT JNIEXPORT void JNICALL Java_com_quor_fs_jni_QuorClient_deletecolumnfamily(
    JNIEnv *env, jobject, jlong clntPtr, jstring jtpath, jstring jcfname, jobject errorValue, jobject userInfo) {
  QuorClient *c = ClientFromHandle(clntPtr);
  if (!ErrorObjectUsable(env, errorValue)) c = nullptr;  // refused like a bad handle
  if (!c) return BadClient(env, errorValue);
  JavaName path(env, jtpath);
  JavaString name(env, jcfname);
  const char *fail = !path.get() ? "could not get path name " : !name.get() ? "could not get column name " : nullptr;
  if (fail) {
    GTRACE_ERROR(kFile, Module::JniCommon, "DeleteColumnFamily failed, %s", fail);
    SetErrorField(env, errorValue, EINVAL);
    return;
  }
  OnTable(env, c, path.get(), errorValue, userInfo,
          [&](Inode *t) { return apiCommonDeleteColumnFamily(c, &t->primaryFid_, name.get()); });
}

QUOR_EXPORT JNIEXPORT jbyteArray JNICALL Java_com_quor_fs_jni_QuorClient_gettableattr(JNIEnv *env, jobject,
                                                                                    jlong clntPtr, jstring jtpath,
                                                                                    jobject errorValue,
                                                                                    jobject userInfo) {
  QuorClient *c = ClientFromHandle(clntPtr);
  if (!ErrorObjectUsable(env, errorValue)) c = nullptr;  // refused like a bad handle
  if (!c) {
    BadClient(env, errorValue);
    return nullptr;
  }
  JavaName path(env, jtpath);
  if (!path.get()) {
    GTRACE_ERROR(kFile, Module::JniCommon, "ListTableAttr failed, could not get path name ");
    SetErrorField(env, errorValue, EINVAL);
    return nullptr;
  }
  jbyteArray out = nullptr;
  OnTable(env, c, path.get(), errorValue, userInfo, [&](Inode *t) {
    GetTableSchemaResponse resp;
    int err = c->GetTableAttr(&t->primaryFid_, &resp);
    if (err == 0) out = SerializedToJava(env, resp);
    return err;
  });
  return out;
}

QUOR_EXPORT JNIEXPORT void JNICALL Java_com_quor_fs_jni_QuorClient_modifytableattr(JNIEnv *env, jobject,
                                                                                 jlong clntPtr, jstring jtpath,
                                                                                 jbyteArray jattr, jbyteArray jaces,
                                                                                 jobject errorValue,
                                                                                 jobject userInfo) {
  QuorClient *c = ClientFromHandle(clntPtr);
  if (!ErrorObjectUsable(env, errorValue)) c = nullptr;  // refused like a bad handle
  if (!c) return BadClient(env, errorValue);
  JavaName path(env, jtpath);
  JavaBytes attrBytes(env, jattr);
  JavaBytes acesBytes(env, jaces);
  TableAttr attr;
  TableAces aces;
  const char *fail = nullptr;
  if (!path.get()) fail = "could not get path name ";
  else if (attrBytes.isNull() || !attrBytes.data()) fail = "could not get AttrNameValue";
  else if (!ParseBytes(attrBytes, &attr)) fail = "Attr could not be parsed.";
  else if (!ParseBytes(acesBytes, &aces)) fail = "Aces could not be parsed.";
  if (fail) {
    GTRACE_ERROR(kFile, Module::JniCommon, "ModifyTableAttr failed, %s", fail);
    SetErrorField(env, errorValue, EINVAL);
    return;
  }
  OnTable(env, c, path.get(), errorValue, userInfo, [&](Inode *t) {
    uint64_t vn = 0;
    int err = c->ModifyTableAttr(&t->primaryFid_, &attr, &aces, &vn);
    if (err == 0) RefreshTablets(c, t, vn);
    return err;
  });
}

QUOR_EXPORT JNIEXPORT jbyteArray JNICALL Java_com_quor_fs_jni_QuorClient_gettablets(JNIEnv *env, jobject,
                                                                                  jlong clntPtr, jstring jtpath,
                                                                                  jbyteArray jstkey,
                                                                                  jobject errorValue,
                                                                                  jobject userInfo) {
  QuorClient *c = ClientFromHandle(clntPtr);
  if (!ErrorObjectUsable(env, errorValue)) c = nullptr;  // refused like a bad handle
  if (!c) {
    BadClient(env, errorValue);
    return nullptr;
  }
  JavaName path(env, jtpath);
  JavaBytes keyBytes(env, jstkey);
  const char *fail = !path.get()                               ? "could not get path name"
                     : (keyBytes.isNull() || !keyBytes.data()) ? "could not get start key"
                                                               : nullptr;
  if (fail) {
    GTRACE_ERROR(kFile, Module::JniCommon, "GetTablets failed, %s", fail);
    SetErrorField(env, errorValue, EINVAL);
    return nullptr;
  }
  std::string key(reinterpret_cast<const char *>(keyBytes.data()), size_t(keyBytes.size()));
  jbyteArray out = nullptr;
  OnTable(env, c, path.get(), errorValue, userInfo, [&](Inode *t) {
    TabletLookupResponse resp;
    int err = ListTablets(c, t, key, &resp);
    if (err == 0) out = SerializedToJava(env, resp);
    return err;
  });
  return out;
}

QUOR_EXPORT JNIEXPORT void JNICALL Java_com_quor_fs_jni_QuorClient_splittableregion(
    JNIEnv *env, jobject, jlong clntPtr, jstring fidname, jboolean ignoreRegionTooSmallError, jobject errorValue) {
  GetErrorValFID(env, errorValue);
  QuorClient *c = ClientFromHandle(clntPtr);
  if (!ErrorObjectUsable(env, errorValue)) c = nullptr;  // refused like a bad handle
  if (!c) return BadClient(env, errorValue);
  JavaString text(env, fidname);
  FidMsg fid;
  if (!TabletFid(env, text, errorValue, "splittableregion", "splittableregion failed, could not get fid",
                 "splittableregion failed, invalid fid", &fid))
    return;
  ScopedThreadUser user(c);
  int err = Positive(c->SplitTableRegion(&fid, ignoreRegionTooSmallError));
  SetErrorField(env, errorValue, err);
  GTRACE_DEBUG(kFile, Module::JniCommon, "-- Exit JNI splittableregion-- %s, err %lld", text.get(), int64_t(err));
}

QUOR_EXPORT JNIEXPORT void JNICALL Java_com_quor_fs_jni_QuorClient_mergetableregion(JNIEnv *env, jobject,
                                                                                  jlong clntPtr, jstring fidname,
                                                                                  jobject errorValue) {
  GetErrorValFID(env, errorValue);
  QuorClient *c = ClientFromHandle(clntPtr);
  if (!ErrorObjectUsable(env, errorValue)) c = nullptr;  // refused like a bad handle
  if (!c) return BadClient(env, errorValue);
  JavaString text(env, fidname);
  FidMsg fid;
  if (!TabletFid(env, text, errorValue, "mergetableregion", "mergetableregion failed, could not get fid",
                 "mergetableregion failed, invalid fid", &fid))
    return;
  ScopedThreadUser user(c);
  int err = Positive(c->MergeTableRegion(&fid));
  SetErrorField(env, errorValue, err);
  GTRACE_DEBUG(kFile, Module::JniCommon, "-- Exit JNI mergetableregion-- %s, err %lld", text.get(), int64_t(err));
}

QUOR_EXPORT JNIEXPORT void JNICALL Java_com_quor_fs_jni_QuorClient_packtableregion(JNIEnv *env, jobject,
                                                                                 jlong clntPtr, jstring fidname,
                                                                                 jint comtype, jobject errorValue) {
  GetErrorValFID(env, errorValue);
  QuorClient *c = ClientFromHandle(clntPtr);
  if (!ErrorObjectUsable(env, errorValue)) c = nullptr;  // refused like a bad handle
  if (!c) return BadClient(env, errorValue);
  JavaString text(env, fidname);
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Enter JNI packtableregion -- fid = %s",
               text.get() ? text.get() : "(nil)");
  FidMsg fid;
  if (!TabletFid(env, text, errorValue, nullptr, "packtableregion failed, could not get fid",
                 "packtableregion failed, invalid fid", &fid))
    return;
  ScopedThreadUser user(c);
  int err = Positive(c->PackTableRegion(&fid, comtype));
  SetErrorField(env, errorValue, err);
  GTRACE_DEBUG(kFile, Module::JniCommon, "-- Exit JNI packtableregion-- %s, err %lld", text.get(), int64_t(err));
}

QUOR_EXPORT JNIEXPORT jbyteArray JNICALL Java_com_quor_fs_jni_QuorClient_tabletstat(JNIEnv *env, jobject,
                                                                                  jlong clntPtr, jstring fidname,
                                                                                  jobject errorValue) {
  GetErrorValFID(env, errorValue);
  QuorClient *c = ClientFromHandle(clntPtr);
  if (!ErrorObjectUsable(env, errorValue)) c = nullptr;  // refused like a bad handle
  if (!c) {
    BadClient(env, errorValue);
    return nullptr;
  }
  JavaString text(env, fidname);
  FidMsg fid;
  if (!TabletFid(env, text, errorValue, "tabletstat", "tabletstat failed, could not extract fid",
                 "tabletstat failed, invalid fid, FID name length of 0", &fid))
    return nullptr;
  ScopedThreadUser user(c);
  TabletStatResponse resp;
  int err = Positive(c->TabletStat(&fid, &resp));
  SetErrorField(env, errorValue, err);
  GTRACE_DEBUG(kFile, Module::JniCommon, "-- Exit JNI tabletstat-- %s, err %lld", text.get(), int64_t(err));
  return err == 0 ? SerializedToJava(env, resp) : nullptr;
}

}  // extern "C"
