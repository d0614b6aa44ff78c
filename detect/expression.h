// Detection expressions: one catalogue detection row evaluated against the registry and the
// file system. Stateless; any thread (the shortcut source needs COM on the calling thread).
#pragma once

#include <cstdint>
#include <string>

#include "vestibar_api.h"

extern "C" {

// 1 when the expression holds, else 0. For type "reguninst" path may be rewritten and
// matchedKeyPath filled.
VESTIBAR_API int DetermineExpression(const std::wstring& type, std::wstring& path,
                                     const std::wstring& key, const std::wstring& extract,
                                     const std::wstring& format, const std::wstring& verb,
                                     const std::wstring& operation, const std::wstring& value,
                                     std::wstring& matchedKeyPath);

// 1 when an uninstall entry matches the rule; fills the four outputs from it.
VESTIBAR_API int CheckUnInstallReg(const std::wstring& path, const std::wstring& key,
                                   const std::wstring& extract, const std::wstring& format,
                                   const std::wstring& verb, const std::wstring& operation,
                                   const std::wstring& value, std::wstring& uninstallString,
                                   std::wstring& installDate, std::wstring& keyPath,
                                   std::wstring& displayName, int readRegistry, int markMatched);

#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
// The installed version a "reguninst" row points to; empty when it cannot be read.
VESTIBAR_API std::wstring GetSoftwareDefaultVersion(
    const std::wstring& type, const std::wstring& path, const std::wstring& key,
    const std::wstring& extract, const std::wstring& format, const std::wstring& verb,
    const std::wstring& keyPath);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
}

namespace vestibar {

// The second stage of an expression: quotes, extract, format, file attribute, comparison.
int EvaluateFileCondition(const std::wstring& value, const std::wstring& extract,
                          const std::wstring& format, const std::wstring& verb,
                          const std::wstring& operation, const std::wstring& expected);

// 1 when the key at path opens and, for a non-empty key, its string value is readable.
int EvaluateRegExist(const std::wstring& path, const std::wstring& key);

// The string value key at path; value stays as it was when it cannot be read.
int ReadExpressionRegValue(const std::wstring& path, const std::wstring& key, std::wstring& value);

// Target of a desktop shortcut ("[%DESKTOP%]\name.lnk"), all users' desktop first.
std::wstring ReadShortcutSource(const std::wstring& path, const std::wstring& key);

// The format step: prefix, piece selector and join. False when the selector names no piece.
bool ApplyFormat(std::wstring& value, const std::wstring& format);

}  // namespace vestibar
