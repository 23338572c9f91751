// Narrowing the UTF-16 strings a HID device reports to the record's 8-bit text.
#include <gtest/gtest.h>

#include <string>

#include "discovery/HidStrings.h"

TEST(HidStrings, NarrowingKeepsTheLowByteAndStopsAtTheBufferEnd)
{
    const std::u16string text = u"A\u00e9\u0142Z";
    EXPECT_EQ(narrowHidString(text.data(), text.size()), "A\xe9\x42Z");
    // No terminator within the buffer: nothing past its end is read.
    EXPECT_EQ(narrowHidString(text.data(), 2), "A\xe9");
    // A unit that narrows to NUL ends the narrow string, as any C consumer would see it.
    const std::u16string embedded = u"AB\u0100CD";
    EXPECT_EQ(narrowHidString(embedded.data(), embedded.size()), "AB");
}
