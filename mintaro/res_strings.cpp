/*
 * Loads interface texts from the executable's string tables in a chosen language, falling back to
 * the English table when that one lacks the entry. ChooseUiLanguage maps a system language to
 * Chinese or English, SetUiLanguage stores the result in one process-wide value, and LoadResString
 * reads in that language.
 */
#include "res_strings.h"

#include "res/resource.h"

namespace {

LANGID g_uiLanguage = MINTARO_LANG_ENGLISH;

// String resources come in blocks of 16 counted UTF-16 texts.
bool FindInBlock(UINT id, LANGID language, std::wstring* text) {
    HMODULE module = ::GetModuleHandleW(nullptr);
    // Block numbers start at 1, and each block holds sixteen ids: id 35 is in block 35 / 16 + 1 =
    // 3, at index 35 % 16 = 3.
    HRSRC block = ::FindResourceExW(module, RT_STRING, MAKEINTRESOURCEW(id / 16 + 1), language);
    if (!block) return false;
    const DWORD bytes = ::SizeofResource(module, block);
    const auto* p = static_cast<const WCHAR*>(::LockResource(::LoadResource(module, block)));
    if (!p) return false;
    const WCHAR* end = p + bytes / sizeof(WCHAR);
    for (UINT index = 0; p < end; ++index) {
        const size_t length = *p++;
        if (length > static_cast<size_t>(end - p)) return false;
        if (index == id % 16) {
            // An empty entry counts as missing, so LoadResStringIn falls back to the English
            // table.
            if (length == 0) return false;
            text->assign(p, length);
            return true;
        }
        p += length;
    }
    return false;
}

}  // namespace

LANGID ChooseUiLanguage(LANGID systemLanguage) {
    switch (systemLanguage) {
    case 0x0404:
    case 0x0804:
    case 0x0C04:
        return MINTARO_LANG_CHINESE;
    default:
        return MINTARO_LANG_ENGLISH;
    }
}

void SetUiLanguage(LANGID language) { g_uiLanguage = language; }

LANGID GetUiLanguage() { return g_uiLanguage; }

std::wstring LoadResStringIn(UINT id, LANGID language) {
    std::wstring text;
    if (FindInBlock(id, language, &text) || FindInBlock(id, MINTARO_LANG_ENGLISH, &text)) return text;
    return std::wstring();
}

std::wstring LoadResString(UINT id) { return LoadResStringIn(id, g_uiLanguage); }
