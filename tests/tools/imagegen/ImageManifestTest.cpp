// Reading the image manifest and preparing release notes for the catalogue.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "ImageManifest.h"

using namespace imagegen;

// Feeds manifest text to parseImageManifest and note text to prepareReleaseNotes, both from string
// literals without touching a file. A good manifest is checked field by field, a bad one by the
// line number in its exception. The notes are checked for their converted bytes and for what gets
// them refused.
TEST(ImageManifest, ReadsNotesAndImages)
{
    const ImageManifest m = parseImageManifest(
        "# comment\n"
        "notes cm file=notes/cm.txt length=570 eol=crlf\n"
        "\n"
        "image marble product=\"Quorvane Marble\" load=0x08008000 size=0xB5E0 header=0x48 version=3.0 "
        "text=\"Build: 1 (development)\" filler=cd code=thumb ram=0x20000000 ramsize=0x5000 start=0x0800856B "
        "vectors=0x200 irqs=60 notes=cm\n");
    ASSERT_EQ(m.notes.size(), 1u);
    EXPECT_EQ(m.notes[0].file, "notes/cm.txt");
    EXPECT_EQ(m.notes[0].length, 570u);
    EXPECT_TRUE(m.notes[0].crlf);
    ASSERT_EQ(m.images.size(), 1u);
    const ImageSpec& i = m.images[0];
    EXPECT_EQ(i.product, "Quorvane Marble");
    EXPECT_EQ(i.size, 0xB5E0u);
    EXPECT_EQ(i.versionMajor, 3);
    EXPECT_EQ(i.versionMinor, 0);
    EXPECT_EQ(i.versionText, "Build: 1 (development)");
    // The filler is read as hexadecimal without a 0x prefix, unlike the sizes and addresses.
    EXPECT_EQ(i.filler, 0xCD);
    EXPECT_EQ(i.code, CodeKind::thumb);
    EXPECT_EQ(i.startAddress, 0x0800856Bu);
}

TEST(ImageManifest, NamesTheLineOfAMistake)
{
    const std::string notes = "notes a file=a.txt length=10 eol=lf\n";
    // Each line has its own mistake, such as an unknown line end, a missing length, an open quote,
    // a repeated key or a version without a minor part. The size 0x100000000 is one more than 32
    // bits can hold.
    const char* const bad[] = {
        "notes a file=a.txt length=10 eol=cr\n",
        "notes a file=a.txt length=ten eol=lf\n",
        "notes a file=a.txt eol=lf\n",
        "notes a file=\"a.txt length=10 eol=lf\n",
        "notes a file=a.txt file=b.txt length=10 eol=lf\n",
        "picture a\n",
        "image a product=A load=0 size=0x100000000 header=0x40 version=1.0 text=t filler=zero code=arm ram=0 ramsize=0 notes=a\n",
        "image a product=A load=0 size=1 header=0x40 version=1 text=t filler=zero code=arm ram=0 ramsize=0 notes=a\n",
        "image a product=A load=0 size=1 header=0x40 version=1.0 text=t filler=zero code=mips ram=0 ramsize=0 notes=a\n",
    };
    for (const char* line : bad) {
        try {
            parseImageManifest(notes + line);
            ADD_FAILURE() << "accepted: " << line;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("line 2"), std::string::npos) << e.what();
        }
    }
}

TEST(ReleaseNotes, ChecksTextAndConvertsLineEnds)
{
    // The stated length counts the bytes after conversion: 6 with bare line feeds, 8 once each of
    // the two gains a carriage return.
    const NotesSpec lf{"n", "n.txt", 6, false};
    const NotesSpec crlf{"n", "n.txt", 8, true};
    EXPECT_EQ(prepareReleaseNotes(lf, "ab\ncd\n"), "ab\ncd\n");
    EXPECT_EQ(prepareReleaseNotes(crlf, "ab\ncd\n"), "ab\r\ncd\r\n");

    // The fourth text has the right length of 6, so only its non-ASCII bytes can get it refused.
    const char* const bad[] = {"ab\ncd", "ab\r\ncd\n", "ab\ncd\t\n", "\xE9\xE9\ncd\n", "abc\ncd\n"};
    for (const char* text : bad)
        EXPECT_THROW(prepareReleaseNotes(lf, text), std::runtime_error) << text;
    // The loop above has already shown that this text throws; here only the message is examined,
    // which must give the length found, 7.
    try {
        prepareReleaseNotes(lf, "abc\ncd\n");
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("length is 7 bytes"), std::string::npos) << e.what();
    }
}
