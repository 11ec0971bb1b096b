// The map of a crafted image with a known layout: owners, runs, the text grid
// and the SVG document's squares and escaping.
#include "fs/map.h"
#include "fs_fixture.h"

namespace {

// Root: file a (82, then 84-85 after d took 83), directory d (83) holding
// file b (86). Block 100 is in use in no chain; block 90 is claimed by both a
// (its chain runs on into it) and b.
class MapTest : public FsTest {
protected:
    DiskMap map;

    void SetUp() override {
        FsTest::SetUp();
        create_open("a");
        ASSERT_EQ(make_dir(fs, "d"), 0);
        ASSERT_EQ(write("a", pattern_text(2500)), 0);
        fs.current = 83;
        ASSERT_EQ(create_file(fs, "b"), 0);
        fs.current = kRootBlock;
        ASSERT_EQ(chain(82), (std::vector<int>{82, 84, 85}));
    }
};

TEST_F(MapTest, OwnersRunsAndSymbols) {
    fat(100).state = kStateUsed;
    build_map(fs.image, map);
    ASSERT_EQ(map.items.size(), 3u);
    EXPECT_EQ(map.items[0].path, "/a");
    EXPECT_EQ(map.items[0].blocks, 3);
    EXPECT_EQ(map.items[0].runs, 2);
    EXPECT_EQ(map.items[1].path, "/d");
    EXPECT_EQ(map.items[1].kind, kKindDir);
    EXPECT_EQ(map.items[2].path, "/d/b");
    EXPECT_EQ(map.owner[0], kOwnerBoot);
    EXPECT_EQ(map.owner[1], kOwnerTable);
    EXPECT_EQ(map.owner[80], kOwnerTable);
    EXPECT_EQ(map.owner[81], kOwnerRoot);
    EXPECT_EQ(map.owner[82], 0);
    EXPECT_EQ(map.owner[83], 1);
    EXPECT_EQ(map.owner[85], 0);
    EXPECT_EQ(map.owner[86], 2);
    EXPECT_EQ(map.owner[87], kOwnerFree);
    EXPECT_EQ(map.owner[100], kOwnerStray);
    EXPECT_EQ(map.free_blocks, kBlockCount - 82 - 5 - 1);

    std::string text;
    map_text(map, text);
    std::string row0 = "    0 #" + std::string(80, '=') + "@abaac" + std::string(13, '.') + "?" +
                       std::string(27, '.') + "\n";
    EXPECT_EQ(text.substr(0, row0.size()), row0);
    std::string row1 = "  128 " + std::string(128, '.') + "\n";
    EXPECT_EQ(text.substr(row0.size(), row1.size()), row1);
    EXPECT_NE(text.find("\na  /a  3 blocks, 2 runs\nb  /d/  1 block, 1 run\nc  /d/b  1 block, 1 run\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\n10152 blocks free, 10395648 bytes\n"), std::string::npos);
}

TEST_F(MapTest, TwoClaimsOnABlockAndALoopingChain) {
    fat(85).next = 86;   // a runs on into b's block
    fat(86).next = 84;   // and b's chain loops back into a's
    build_map(fs.image, map);
    EXPECT_EQ(map.owner[84], kOwnerShared);
    EXPECT_EQ(map.owner[85], kOwnerShared);
    EXPECT_EQ(map.owner[86], kOwnerShared);
    EXPECT_EQ(map.owner[82], 0);
    EXPECT_EQ(map.items[0].blocks, 4);   // 82, 84, 85, 86, then back to 84: stop
    EXPECT_EQ(map.items[2].blocks, 3);   // 86, 84, 85
    EXPECT_EQ(map_symbol(kOwnerShared), '!');
    EXPECT_EQ(map_symbol(61), '9');
    EXPECT_EQ(map_symbol(62), '*');
    EXPECT_EQ(map_symbol(5000), '*');
}

TEST_F(MapTest, SvgSquaresAndEscapedNames) {
    DirEntry& e = cwd().entries[2];
    std::memcpy(e.name, "<&\x01\xff\"", 6);
    build_map(fs.image, map);
    std::string svg;
    map_svg(map, "disk<1>.dat", svg);
    EXPECT_EQ(svg.find("\x01"), std::string::npos);
    EXPECT_EQ(svg.find("\xff"), std::string::npos);
    EXPECT_NE(svg.find("&lt;&amp;&#xFFFD;&#xFF;&quot;"), std::string::npos);
    EXPECT_NE(svg.find("<title>disk&lt;1&gt;.dat: 10153 blocks free (10396672 bytes)</title>"), std::string::npos);
    // block 82 is the first square of a's colour, at column 82 of row 0
    std::string square = "<rect x=\"" + std::to_string(kSvgLeft + 82 * kSvgCell) + "\" y=\"" +
                         std::to_string(kSvgTop) + "\" width=\"" + std::to_string(kSvgCell) + "\" height=\"" +
                         std::to_string(kSvgCell) + "\" fill=\"" + map_colour(0) + "\"/>";
    EXPECT_NE(svg.find(square), std::string::npos) << square;
    // colours differ between neighbours in the numbering and from the fixed ones
    for (int i = 0; i < 40; i++) {
        EXPECT_NE(map_colour(i), map_colour(i + 1));
        for (int fixed = kOwnerShared; fixed <= kOwnerBoot; fixed++) EXPECT_NE(map_colour(i), map_colour(fixed));
    }
}

}  // namespace
