// Interface texts of Mintaro.exe from its string tables (Windows only).
#ifndef MINTARO_RES_STRINGS_H
#define MINTARO_RES_STRINGS_H

#include <windows.h>

#include <string>

// The interface language for a system language: Chinese (Simplified) for the
// Chinese variants, English (UK) for every other.
LANGID ChooseUiLanguage(LANGID systemLanguage);
void SetUiLanguage(LANGID language);
LANGID GetUiLanguage();

// Entry id of the string table in the interface language. The table of that
// language is looked up explicitly: the thread's UI language is not honoured
// everywhere, and no ANSI round trip loses characters. A missing entry falls
// back to the English table, then to the empty text.
std::wstring LoadResString(UINT id);
std::wstring LoadResStringIn(UINT id, LANGID language);

#endif
