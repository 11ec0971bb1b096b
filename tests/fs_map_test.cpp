// The map of a crafted image with a known layout: owners, runs, the text grid
// and the SVG document's squares and escaping.
#include "fs/map.h"

#include <algorithm>
#include <cmath>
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
    // 64 blocks a row in groups of 8, under the groups' first columns
    std::string header = "      0        8        16       24       32       40       48       56\n";
    std::string row0 = "    0 #======= ======== ======== ======== ======== ======== ======== ========\n";
    std::string row1 = "   64 ======== ======== =@abaac. ........ ....?... ........ ........ ........\n";
    std::string row2 = "  128 " + std::string(71, '.') + "\n";
    for (int g = 0; g < 7; g++) row2[6 + 8 + 9 * g] = ' ';
    EXPECT_EQ(text.substr(0, header.size() + row0.size() + row1.size() + row2.size()), header + row0 + row1 + row2);
    EXPECT_LE(header.size(), 81u);
    std::string wide;
    map_text(map, wide, kMapColumns);
    EXPECT_NE(wide.find("\n  128 ........ "), std::string::npos);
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
    map_svg(map, "disk<1>.dat", false, svg);
    EXPECT_EQ(svg.find("\x01"), std::string::npos);
    EXPECT_EQ(svg.find("\xff"), std::string::npos);
    EXPECT_NE(svg.find("&lt;&amp;&#xFFFD;&#xFF;&quot;"), std::string::npos);
    EXPECT_NE(svg.find("<title>disk&lt;1&gt;.dat: 10153 blocks free (10396672 bytes)</title>"), std::string::npos);
    // block 82 is the first square of a's colour, at column 82 of row 0,
    // alone in its run since a's chain jumps from 82 to 84
    std::string square = "<rect x=\"" + std::to_string(kSvgLeft + 82 * kSvgCell) + "\" y=\"" +
                         std::to_string(kSvgTop) + "\" width=\"" + std::to_string(kSvgCell) + "\" height=\"" +
                         std::to_string(kSvgCell) + "\" fill=\"" + map_colour(0) + "\"><title>";
    EXPECT_NE(svg.find(square), std::string::npos) << square;
    // a <title> for each run: owner, place in the chain, next
    for (const char* title : {"<title>block 82: the file /&lt;&amp;&#xFFFD;&#xFF;&quot;, 1 of 3 in its chain; next 84</title>",
                              "<title>blocks 84-85: the file /&lt;&amp;&#xFFFD;&#xFF;&quot;, 2-3 of 3 in its chain; 85's next -1, the end</title>",
                              "<title>block 83: the directory /d/</title>", "<title>blocks 1-80: the block table</title>",
                              "<title>blocks 87-127: free</title>", "<title>blocks 9984-10111: free</title>"})
        EXPECT_NE(svg.find(title), std::string::npos) << title;
    // block numbers along the rows and columns
    EXPECT_NE(svg.find(">512</text>"), std::string::npos);
    EXPECT_NE(svg.find(">+112</text>"), std::string::npos);
    // chains only when asked: one jump, 82 to 84
    EXPECT_EQ(svg.find("marker-end"), std::string::npos);
    std::string with_chains;
    map_svg(map, "disk.dat", true, with_chains);
    EXPECT_NE(with_chains.find("<title>/&lt;&amp;&#xFFFD;&#xFF;&quot;: 82 -&gt; 84</title></path>"), std::string::npos);
    std::size_t arrows = 0;
    for (std::size_t at = with_chains.find("</path>\n"); at != std::string::npos; at = with_chains.find("</path>\n", at + 1))
        arrows++;
    EXPECT_EQ(arrows, 1u);
}

double colour_distance(const std::string& a, const std::string& b) {
    double sum = 0;
    for (int k = 0; k < 3; k++) {
        int x = std::stoi(a.substr(1 + 2 * k, 2), nullptr, 16), y = std::stoi(b.substr(1 + 2 * k, 2), nullptr, 16);
        sum += double(x - y) * (x - y);
    }
    return std::sqrt(sum);
}

// As a grey print shows it: the mean of the brightest and darkest channel.
double lightness(const std::string& c) {
    int v[3];
    for (int k = 0; k < 3; k++) v[k] = std::stoi(c.substr(1 + 2 * k, 2), nullptr, 16);
    return (std::max({v[0], v[1], v[2]}) + std::min({v[0], v[1], v[2]})) / 510.0;
}

// With many files the colours keep clear of the fixed ones (reds and
// magentas of the damaged kinds included), files near each other in the
// numbering stay apart, and without colour the marks and lightnesses tell
// apart any twelve in a row.
TEST(MapColours, ManyFilesStayApartAndReadWithoutColour) {
    for (int i = 0; i < 300; i++) {
        for (int fixed = kOwnerShared; fixed <= kOwnerBoot; fixed++)
            EXPECT_GT(colour_distance(map_colour(i), map_colour(fixed)), 80) << i << " and " << fixed;
        for (int j = i + 1; j < i + 6; j++)
            EXPECT_GT(colour_distance(map_colour(i), map_colour(j)), 45) << i << " and " << j;
        for (int j = i + 1; j < i + 12; j++)
            EXPECT_TRUE(map_mark(i) != map_mark(j) || std::abs(lightness(map_colour(i)) - lightness(map_colour(j))) > 0.1)
                << i << " and " << j;
    }
    for (int i = 0; i < 60; i++)
        for (int j = i + 1; j < 60; j++) EXPECT_GT(colour_distance(map_colour(i), map_colour(j)), 18) << i << " and " << j;
    EXPECT_NE(map_mark(kOwnerStray), 0);
    EXPECT_NE(map_mark(kOwnerShared), 0);
}

}  // namespace
