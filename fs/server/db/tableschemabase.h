// The one thing spill code needs of a table's schema: the column family
// record of a family id.
#pragma once

namespace quor {
namespace fs {

class SchemaFamily;

// Implemented by the bulk loader's spill (and by tests). FindFamily returns a
// record owned by the implementation that stays valid while the spill lives,
// or null for an id the table does not have.
class TableSchemaBase {
 public:
  virtual const SchemaFamily* FindFamily(int familyId) = 0;

 protected:
  ~TableSchemaBase() = default;
};

}  // namespace fs
}  // namespace quor
