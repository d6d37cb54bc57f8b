// Host-side control of the emulated registry: reset the hive, load and save
// registry export files, and the small inspections that tests and tools need.
//
// Paths here are UTF-8 and take either the kernel form
// ("\Registry\Machine\System\...") or the export-file form
// ("HKEY_LOCAL_MACHINE\System\..."; HKEY_USERS, HKEY_CLASSES_ROOT likewise).
// Names compare ignoring case, as everywhere in the registry.
//
// Export files are read as UTF-16LE (with its byte-order mark) or UTF-8 (with
// or without one), with CRLF or LF line ends. They are written as UTF-8
// without a byte-order mark, with LF line ends, in the order the registry
// enumerates (subkeys sorted ignoring case, values in creation order), so the
// same hive always gives the same file and the file loads back to the same
// hive. Volatile keys are not written, as Windows does not save them.
#pragma once
#include <nt/ntdef.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::registry {

// Empties the hive: afterwards only \Registry\Machine and \Registry\User
// exist. Handles still open on the old keys answer STATUS_KEY_DELETED.
void reset();

// Why a file was refused. Nothing of a refused file is applied.
struct LoadError {
    std::string file;  // the name given for the source
    unsigned line = 0;  // 1-based; 0 when the error concerns the whole file
    std::string reason;
    // "FILE:LINE: reason", or "FILE: reason" for the whole file
    std::string message() const;
};

// Merges an export file into the hive: keys and values are created or
// replaced, "[-key]" removes a key tree, "name"=- removes a value. A section
// whose values include "SymbolicLinkValue" of type hex(6) makes that key a
// symbolic link. Either the whole file is applied or, on any error, nothing.
std::optional<LoadError> loadFile(const std::filesystem::path& file);
// The same for text in memory (the bytes of a file); `sourceName` names it in
// errors.
std::optional<LoadError> loadText(std::string_view bytes, std::string_view sourceName = "<text>");

// The export text of a subtree (the whole hive by default), or why it cannot
// be written.
struct SaveResult {
    std::string text;   // the file's bytes, when error is empty
    std::string error;  // empty on success
    explicit operator bool() const { return error.empty(); }
};
SaveResult saveText(std::string_view root = "\\Registry");
// Writes saveText(root) to `file`; answers an error message, or nothing on
// success.
std::optional<std::string> saveFile(const std::filesystem::path& file,
                                    std::string_view root = "\\Registry");

// Inspections. Links are followed in every component except where noted.
bool keyExists(std::string_view path);
// What opening `path` answers: STATUS_SUCCESS, STATUS_OBJECT_NAME_NOT_FOUND
// for a missing key or a link without a valid target,
// STATUS_REPARSE_POINT_NOT_RESOLVED for links that loop, and so on.
NTSTATUS openStatus(std::string_view path);
// Why a key could not be opened or created, in words, with the status:
// "symbolic links on the way loop or nest too deep (status 0xC0000280)".
std::string openFailureText(NTSTATUS status);
// TRUE when the last component of `path` is a symbolic-link key.
bool isLink(std::string_view path);
// The target of the link key at `path` (its SymbolicLinkValue), UTF-8.
std::optional<std::string> linkTarget(std::string_view path);

struct Value {
    ULONG type = 0;
    std::vector<std::uint8_t> data;
};
// `name` "" is the key's default value.
std::optional<Value> readValue(std::string_view keyPath, std::string_view name);
// The value when it is a REG_DWORD of 4 bytes.
std::optional<ULONG> readDword(std::string_view keyPath, std::string_view name);
// The value when it is REG_SZ, REG_EXPAND_SZ or REG_LINK, as UTF-8 without the
// terminating zero.
std::optional<std::string> readString(std::string_view keyPath, std::string_view name);
// Names of the subkeys in enumeration order, and of the values in creation
// order (UTF-8).
std::vector<std::string> subkeyNames(std::string_view keyPath);
std::vector<std::string> valueNames(std::string_view keyPath);

// Key handles currently open (for leak checks in tests and at unload).
std::size_t openKeyHandles();

}  // namespace platform::registry
