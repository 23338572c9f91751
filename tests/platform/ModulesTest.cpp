// The emulated library loader: names, reference counts, withheld entry points and
// the program's folder.
#include <gtest/gtest.h>

#include <string>

#include "platform/emulated/Modules.h"
#include "platform/win32.h"

namespace {

// Only its address matters: the tests compare it with what GetProcAddress returns and do not call
// it.
void entryPoint() {}

class ModulesTest : public ::testing::Test {
protected:
    ModulesTest()
    {
        // Registers a module with a single entry point, then resets the loader state so that each
        // test starts with nothing loaded.
        emu::provideModule("sample.dll", {{"Sample_Call", &entryPoint}});
        emu::resetModules();
    }
    ~ModulesTest() override
    {
        emu::resetModules();
        emu::removeModule("sample.dll");
    }
};

} // namespace

TEST_F(ModulesTest, NamesResolveWithoutCaseFolderOrExtension)
{
    // Upper case, a folder with either kind of slash and a missing extension all lead to the same
    // module. Each pass frees what it loaded, so the next one starts from an unloaded module.
    for (const char* name : {"sample.dll", "SAMPLE.DLL", "C:\\Windows\\System32\\Sample.dll", "dir/sample"}) {
        SCOPED_TRACE(name);
        HMODULE module = LoadLibraryA(name);
        ASSERT_NE(module, nullptr);
        EXPECT_EQ(GetProcAddress(module, "Sample_Call"), &entryPoint);
        EXPECT_TRUE(FreeLibrary(module));
    }
    SetLastError(0);
    EXPECT_EQ(LoadLibraryA("other.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(LoadLibraryA(""), nullptr);
}

TEST_F(ModulesTest, ReferencesAreCountedAndAReleasedModuleIsDead)
{
    // Both ways of loading give the same handle and add to one count, so it takes two FreeLibrary
    // calls to unload.
    HMODULE first = LoadLibraryA("sample.dll");
    HMODULE second = LoadLibraryExA("sample.dll", nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    EXPECT_EQ(first, second);
    EXPECT_EQ(emu::moduleReferences("sample.dll"), 2u);
    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_NE(GetProcAddress(second, "Sample_Call"), nullptr);
    EXPECT_TRUE(FreeLibrary(second));
    EXPECT_EQ(emu::loadedModuleCount(), 0u);

    // The count has reached 0, so the old handle is refused like the made-up value below, and it
    // no longer finds entry points.
    EXPECT_FALSE(FreeLibrary(first));
    EXPECT_EQ(GetProcAddress(first, "Sample_Call"), nullptr);
    EXPECT_FALSE(FreeLibrary(reinterpret_cast<HMODULE>(std::uintptr_t{0x1234})));
}

TEST_F(ModulesTest, WithheldModulesAndEntryPointsAreNotFound)
{
    // The module itself still loads; only the lookup fails, with the same null result as for a
    // name that was never provided.
    emu::withholdEntryPoint("sample.dll", "Sample_Call");
    HMODULE module = LoadLibraryA("sample.dll");
    ASSERT_NE(module, nullptr);
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(module, "Sample_Call"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(GetProcAddress(module, "Missing_Call"), nullptr);
    FreeLibrary(module);

    emu::withholdModule("sample.dll");
    EXPECT_EQ(LoadLibraryA("sample.dll"), nullptr);
    // Lifts both kinds of withholding: the module loads again, and the entry point withheld at the
    // start of the test is found.
    emu::clearWithheldModules();
    module = LoadLibraryA("sample.dll");
    EXPECT_NE(GetProcAddress(module, "Sample_Call"), nullptr);
    FreeLibrary(module);
}

TEST_F(ModulesTest, ProgramNameAndCurrentDirectory)
{
    char name[16];
    SetLastError(0);
    // Sixteen bytes hold 15 characters and the terminator. A return value equal to the buffer size
    // is the sign that the name was cut.
    EXPECT_EQ(GetModuleFileNameA(nullptr, name, sizeof name), sizeof name);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::string(name), "C:\\Program File"); // cut short, still terminated

    char folder[MAX_PATH];
    // The order matters, since each row starts from the folder the previous one set: the relative
    // path lands under D:\Tools. A trailing backslash is dropped except at a drive root. The last
    // row leaves a 3-character folder, for which the size check after the loop expects 4.
    const struct {
        const char* set;
        const char* expected;
    } cases[] = {{"D:\\Tools\\", "D:\\Tools"}, {"sub/inner", "D:\\Tools\\sub\\inner"}, {"E:", "E:\\"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set);
        ASSERT_TRUE(SetCurrentDirectoryA(c.set));
        EXPECT_EQ(GetCurrentDirectoryA(MAX_PATH, folder), std::string(c.expected).size());
        EXPECT_STREQ(folder, c.expected);
    }
    // Too small a buffer: the size needed, terminator included, and nothing copied.
    EXPECT_EQ(GetCurrentDirectoryA(2, folder), 4u);
    EXPECT_FALSE(SetCurrentDirectoryA(""));
}
