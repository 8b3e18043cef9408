// The effect's side of the host boundary: command handlers, the suite wrappers and the safe
// text helpers that every handler shares.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "abi/interface.h"

// One handler per command, all of one shape so that FilterMain can branch through a table.
typedef int32_t (*CommandHandler)(EffectInput* in, EffectOutput* out, ParamRecord* params[],
                                  LayerImage* output);

int32_t HandleAbout(EffectInput* in, EffectOutput* out, ParamRecord* params[], LayerImage* output);
int32_t HandleGlobalSetup(EffectInput* in, EffectOutput* out, ParamRecord* params[],
                          LayerImage* output);
int32_t HandleGlobalSetdown(EffectInput* in, EffectOutput* out, ParamRecord* params[],
                            LayerImage* output);

// Looks a suite up through the broker; on failure shows `message` (or a built-in text when it is
// null) and returns ErrBadCallbackParam.
int32_t AcquireSuiteOrReport(EffectInput* in, EffectOutput* out, const char* suiteName,
                             int32_t suiteVersion, const char* message, const void** suiteOut);
// Gives a suite back; without a broker shows `message` (or a built-in text) and returns
// ErrBadCallbackParam.
int32_t ReleaseSuiteOrReport(EffectInput* in, EffectOutput* out, const char* suiteName,
                             int32_t suiteVersion, const char* message);

// Texts from the string service may be translations of any length and content. These helpers
// never let such a text overrun a field or act as a format it was not meant to be.

// Length of the longest prefix of `text` of at most `limit` bytes that ends on a UTF-8
// character boundary.
size_t Utf8PrefixLength(const char* text, size_t limit);

// True when `format` holds exactly `count` conversions and each of them is "%ld" ("%%" is text).
bool FormatHasOnlyLongs(const char* format, int count);

// Copies `text` (null: empty) into a 32-byte parameter name with copyString, cut at a character
// boundary to 31 bytes.
void CopyParamName(HostUtilities* utilities, char (&name)[32], const char* text);

// Formats `message` into the 256-byte returnMessage with formatString: as the format itself when
// it holds no conversion and fits, else as a value of "%s", cut at a character boundary.
void FormatReturnMessage(HostUtilities* utilities, char (&dest)[256], const char* message);

// Formats `format` with the two integers a and b into returnMessage: as the format itself when
// it holds exactly two "%ld" and the result fits, else cut safely or taken as plain text.
void FormatReturnMessage2(HostUtilities* utilities, char (&dest)[256], const char* format, long a,
                          long b);
