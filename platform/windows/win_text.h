#pragma once

// Text at the Windows boundary: the stream speaks UTF-8, the system UTF-16,
// and the system's long-path form (\\?\) is kept out of what users see.
#include <string>
#include <string_view>

namespace treewatch {

// UTF-8 to UTF-16; false when text is not valid UTF-8.
bool to_wide(std::string_view text, std::wstring& out);

// UTF-16 to UTF-8. A name that NTFS allows but Unicode does not (an unpaired
// surrogate) is encoded as its code unit would be, which no UTF-8 decoder
// accepts: the watcher then treats it as it treats an undecodable name on
// other systems.
std::string to_utf8(std::wstring_view text);

// "C:\a" and "\\server\share\a" in the \\?\ form that lifts the system's
// path length limit; a path already in that form is left alone.
std::wstring long_form(std::wstring_view path);

// The reverse: "\\?\C:\a" gives "C:\a", "\\?\UNC\s\h" gives "\\s\h".
std::wstring short_form(std::wstring_view path);

// Letter case folded as the file system compares names, for keys.
std::wstring fold_case(std::wstring_view text);

}  // namespace treewatch
