#pragma once

namespace treewatch {

// Unicode simple case folding (status C and S): the folded code point, or c
// itself when it has no folding. The table is generated.
char32_t simple_case_fold(char32_t c) noexcept;

}  // namespace treewatch
