#pragma once

// The records that a directory handle gives in FILE_ID_BOTH_DIR_INFO
// blocks, as a snapshot keeps them.
#include <cstddef>
#include <string>
#include <vector>

#include "platform/entry_walk.h"

namespace treewatch {

struct DirInfoRecord {
  std::wstring name;
  // The file id stands in for the inode; the birth time stays 0.
  EntryStat stat;
};

// Splits a block that GetFileInformationByHandleEx wrote into records,
// "." and ".." among them; exposed for tests.
void parse_dir_info(const void* buffer, std::size_t bytes,
                    std::vector<DirInfoRecord>& out);

}  // namespace treewatch
