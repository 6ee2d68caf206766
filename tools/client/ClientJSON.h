// The client tool's JSON form of property-list values, one object a line for
// scripts. A script reads every property-list type back: dates and data are
// objects of one "$" key, and a dictionary's own key that begins with "$"
// gets one more "$" in front, so such an object is never a reply's own
// dictionary. This form is kept stable: add to it, never change it.
#pragma once

#include <string>

#include "platform/plist/PlistValue.h"

// "YYYY-MM-DDTHH:MM:SSZ": UTC, whole seconds (rounded down), the years 0000
// to 9999 as the XML form has them; empty for any other time.
std::string ClientUTCDateText(double unixTime);

// Appends value as JSON (no line break) to *out.
void ClientAppendJSON(const PlistValue& value, std::string* out);
