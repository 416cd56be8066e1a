/*
 * Exercises set_detectables, which turns id and executable-name lists into a name-to-id map under
 * size limits. Also covers read_detectables, which parses JSON into those lists, and the
 * process-wide store that apply_detectables replaces.
 */
#include "desktop/src/game_detection/detectables.hpp"

#include <gtest/gtest.h>

namespace zarvel::game_detection {
namespace {

using Json = ::zarvel::json::Json;

TEST(Detectables, IdsAndNames) {
    // Ids are trimmed and rejected when blank, longer than 128 characters or holding a tab. Names
    // keep only their lower-cased file name, and empty or directory-only names are dropped. The
    // first id to claim a name keeps it.
    const std::vector<Detectable> list = {
        {" my-game ", {"C:\\Games\\Foo.EXE", "foo.exe", "FOO.exe", "Launcher", "", "Dir\\", "Game.exe"}},
        {std::string(129, 'i'), {"toolong.exe"}},
        {std::string(128, 'k'), {"max.exe"}},
        {"tab\tid", {"tab.exe"}},
        {"   ", {"blank.exe"}},
        {"second", {"game.exe", "other.exe", "other.exe"}},
    };
    const DetectablesMap map = set_detectables(list);
    EXPECT_EQ(map, (DetectablesMap{{"foo.exe", "my-game"},
                                   {"launcher", "my-game"},
                                   {"game.exe", "my-game"},
                                   {"max.exe", std::string(128, 'k')},
                                   {"other.exe", "second"}}));
}

TEST(Detectables, ElementAndNameLimits) {
    std::vector<Detectable> list;
    // Only the first 5000 elements are read, and elements with empty ids still count toward that
    // limit, which is why n0 to n9 vanish without freeing places.
    for (int i = 0; i < 5000; ++i)
        list.push_back({i < 10 ? "" : "id" + std::to_string(i), {"n" + std::to_string(i)}});
    list.push_back({"late", {"late.exe"}});
    Detectable many{"many", {}};
    for (int i = 0; i < 20; ++i) many.exe_names.push_back(i == 0 ? std::string() : "m" + std::to_string(i));
    list.insert(list.begin(), many);
    const DetectablesMap map = set_detectables(list);
    EXPECT_TRUE(map.contains("m15"));
    EXPECT_FALSE(map.contains("m16"));  // the 17th name; the empty first name used one of the 16
    EXPECT_TRUE(map.contains("n4998"));
    EXPECT_FALSE(map.contains("n4999"));  // pushed to the 5,001st place by the inserted element
    EXPECT_FALSE(map.contains("late.exe"));
    EXPECT_FALSE(map.contains("n0"));
}

TEST(Detectables, Reader) {
    // Each element may be an object with id and exeNames, with extra keys ignored, or a two-item
    // array.
    auto ok = read_detectables(
        Json::parse(R"([{"id":"a","exeNames":["a.exe"],"extra":1},["b",["b.exe","c.exe"]]])"));
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->size(), 2u);
    EXPECT_EQ((*ok)[1].id, "b");
    EXPECT_EQ((*ok)[1].exe_names, (std::vector<std::string>{"b.exe", "c.exe"}));
    EXPECT_TRUE(read_detectables(Json::array()));

    // Rejected inputs: a non-array top level, missing or mistyped fields, a non-string name, a
    // three-item tuple and a bare number.
    for (const char* bad :
         {R"({"id":"a"})", R"([{"id":"a"}])", R"([{"exeNames":[]}])", R"([{"id":1,"exeNames":[]}])",
          R"([{"id":"a","exeNames":["x",2]}])", R"([["a",["x"],3]])", R"([5])"})
        EXPECT_FALSE(read_detectables(Json::parse(bad))) << bad;
    // The error text names the expected two-element shape.
    EXPECT_NE(read_detectables(Json::parse(R"([["a"]])")).error().find("struct Detectable with 2 elements"),
              std::string::npos);
}

TEST(DetectablesStore, ReplaceWhole) {
    // The store is process-wide and each apply replaces the whole map, so this test leaves it
    // empty for any later test.
    apply_detectables({{"g", {"g.exe"}}});
    EXPECT_EQ(detectables_store().read().map().at("g.exe"), "g");
    apply_detectables({});
    EXPECT_TRUE(detectables_store().read().map().empty());
}

}  // namespace
}  // namespace zarvel::game_detection
