/*
 * Holds the configuration keyword table and the defaults a new settings object starts from, before
 * the configuration reader fills it.
 */
#include "settings.h"

// Each length equals its name's length; the first entry is keyword 1 (kKwZone), and the
// zero-length entry ends a scan.
const KeywordEntry KeywordTable[kKeywordCount + 1] = {
    {4, "Zone"},      {9, "StatusLog"},   {4, "Boss"},         {5, "Point"},
    {3, "Aka"},       {4, "Hold"},        {8, "NodeList"},     {7, "NetMail"},
    {10, "PrivateNet"}, {11, "Application"}, {7, "NoZones"},  {7, "Address"},
    {6, "Domain"},    {5, "Flags"},       {9, "Passwords"},    {6, "PwFile"},
    {8, "LogLevel"},  {9, "NoForward"},   {13, "SameDirectory"}, {11, "DirectPoint"},
    {13, "KillIntransit"}, {10, "NormalMail"}, {0, ""},
};

// Only slot 0 is set here; ownCount stays 0.
BundlerSettings::BundlerSettings() {
  // No own address read yet: node 65535 in slot 0 marks it.
  ownAddresses[0] = DomainAddress{1, 65535, 65535, 0, nullptr};
}
