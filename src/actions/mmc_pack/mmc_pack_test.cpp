/*
 * Checks the builders of instance content by comparing whole texts or parsed JSON, and the two
 * writers and the staged directory by looking at real files in a temporary directory. The game
 * patch tests feed a small launch description through launch_with and game_patch into
 * build_mmc_launch_json, and the template tests start from values_for and change the fields they
 * are about. Results that can fail are asserted before they are read, so a failed build ends that
 * test with its message. Nothing here opens a network session, and the tests share no state, so
 * they can run in any order.
 */
#include "actions/mmc_pack/mmc_pack.h"

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "actions/mmc_pack/staging.h"
#include "platform/process_ids.h"
#include "support/files.h"
#include "support/zip_inspect.h"

namespace tamsel::actions::mmc_pack {
namespace {

using tamsel::testing::entry_names;
using tamsel::testing::expect_valid_zip;
using tamsel::testing::read_text;
using tamsel::testing::TempDir;
using tamsel::testing::write_text;
using tamsel::testing::zipinfo_listing;
using tamsel::testing::ZipListing;

// Does not end the test on bad input in spite of its name: the failure is recorded with
// EXPECT_TRUE and a null value is returned, so the caller carries on and its own checks run
// against null.
json::Value parse_or_die(std::string_view text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value) << (value ? "" : value.error().message);
    return value ? *value : json::Value();
}

// A launch description with the members the game patch reads; `extra` is merged on top.
json::Value launch_with(std::string_view extra) {
    // The base has neither "minecraftArguments" nor "arguments", so each case decides which form
    // of the game arguments the description has. Its main class does not contain "launchwrapper",
    // which keeps the "texturepacks" trait out unless a case overrides the class.
    json::Value launch = parse_or_die(R"({
        "downloads": {"client": {"sha1": "abc", "size": 12, "url": "https://example.invalid/c.jar"}},
        "libraries": [],
        "mainClass": "net.minecraft.client.main.Main",
        "assetIndex": {"id": "1.8"},
        "releaseTime": "2015-12-03T09:24:39+00:00",
        "type": "release"
    })");
    json::Value overrides = parse_or_die(extra);
    // The merge is shallow: a member in `extra` replaces the whole member of the same name.
    // Passing "libraries" therefore swaps the entire list, and a partial "downloads" would lose
    // the client entry that the game patch needs.
    for (auto& [key, value] : overrides.items())
        launch[key] = value;
    return launch;
}

// Builds the patch and parses its text back, so callers compare members without depending on the
// layout. A failed build is recorded as a test failure and gives null. The default LWJGL version
// leads to the "org.lwjgl" requirement.
json::Value game_patch(const json::Value& launch, std::string_view id = "1.8.9",
                       std::string_view lwjgl = "2.9.4") {
    auto text = build_mmc_launch_json(launch, id, lwjgl);
    EXPECT_TRUE(text) << (text ? "" : text.error().message);
    return text ? parse_or_die(*text) : json::Value();
}

// ---- Game patch -----------------------------------------------------------------------

struct ArgumentsCase {
    // Becomes the last part of the test name, so it must be unique in the list and hold only
    // letters, digits and underscores.
    std::string name;
    // JSON object text that launch_with lays over the base description.
    std::string extra;
    std::string expected_line;
    json::Value expected_traits;  // null: no "+traits" member
};

// Holds no state; it exists only to hand the cases to the test.
class GamePatchArguments : public ::testing::TestWithParam<ArgumentsCase> {};

TEST_P(GamePatchArguments, LineAndTraits) {
    const ArgumentsCase& c = GetParam();
    json::Value patch = game_patch(launch_with(c.extra));
    EXPECT_EQ(patch["minecraftArguments"], c.expected_line);
    // An absent member and an empty array are different results: without a trait the member must
    // be missing altogether.
    if (c.expected_traits.is_null()) {
        EXPECT_FALSE(patch.contains("+traits"));
    } else {
        EXPECT_EQ(patch["+traits"], c.expected_traits);
        // The member order survives the parse, so this sees that "+traits" was written after all
        // the others.
        EXPECT_EQ(std::prev(patch.end()).key(), "+traits");
    }
}

// The old line is taken as it is, with its double space kept. In the new form the plain texts of
// "game" are joined with one space and the ends trimmed: "  a ", 5 and "b\t" skip the number, join
// to "  a  b\t" and give "a  b". A game array with at least one element replaces the old line and
// adds "FirstThreadOnMacOs", even when it holds no text at all; an empty array or a value that is
// not an array does neither. A "launchwrapper" inside the main class adds "texturepacks", which
// comes first when both traits apply.
INSTANTIATE_TEST_SUITE_P(
    Forms, GamePatchArguments,
    ::testing::Values(
        ArgumentsCase{"OldFormWithLaunchwrapper",
                      R"({"minecraftArguments": "--username ${auth_player_name}  --demo",
                          "mainClass": "net.minecraft.launchwrapper.Launch"})",
                      "--username ${auth_player_name}  --demo",
                      json::Value::array({"texturepacks"})},
        ArgumentsCase{"OldFormPlainMainClass", R"({"minecraftArguments": "--a b"})", "--a b",
                      nullptr},
        ArgumentsCase{"NewFormSkipsConditionalObjects",
                      R"({"arguments": {"game": ["--username", "${auth_player_name}",
                          {"rules": [{"action": "allow"}], "value": ["--demo"]}, "--width"],
                          "jvm": ["-Xss1M"]}})",
                      "--username ${auth_player_name} --width",
                      json::Value::array({"FirstThreadOnMacOs"})},
        ArgumentsCase{"NewFormReplacesOldLineAndTrimsBothEnds",
                      R"({"minecraftArguments": "old", "arguments": {"game": ["  a ", 5, "b\t"]},
                          "mainClass": "x.launchwrapper.y"})",
                      "a  b", json::Value::array({"texturepacks", "FirstThreadOnMacOs"})},
        ArgumentsCase{"NewFormWithoutTexts", R"({"arguments": {"game": [{"rules": []}]}})", "",
                      json::Value::array({"FirstThreadOnMacOs"})},
        ArgumentsCase{"EmptyGameArrayKeepsOldLine",
                      R"({"minecraftArguments": "--x", "arguments": {"game": []}})", "--x",
                      nullptr},
        ArgumentsCase{"GameNotAnArray", R"({"arguments": {"game": "--x"}})", "", nullptr},
        ArgumentsCase{"NeitherForm", R"({"arguments": {}})", "", nullptr},
        ArgumentsCase{"MainClassNotText", R"({"mainClass": 7, "minecraftArguments": 3})", "",
                      nullptr}),
    [](const auto& test) { return test.param.name; });

// The group decides, not the artifact: "com.example:lwjgl-helper:1" stays although its artifact
// mentions lwjgl, while "org.lwjgl:lwjgl:3.3.1:natives-linux" goes despite its classifier. Entries
// without a textual name, and even entries that are not objects, pass through untouched.
TEST(GamePatch, DropsOnlyAsmAndLwjglLibrariesKeepingOrder) {
    json::Value patch = game_patch(launch_with(R"({"libraries": [
        {"name": "com.mojang:netty:1.6"},
        {"name": "org.lwjgl.lwjgl:lwjgl:2.9.4"},
        {"name": "org.ow2.asm:asm:9.6"},
        {"name": "net.java.jinput:jinput:2.0.5", "rules": [{"action": "allow"}]},
        {"name": "com.example:lwjgl-helper:1"},
        {"name": "org.lwjgl:lwjgl:3.3.1:natives-linux"},
        {"downloads": {}},
        {"name": 12},
        "not an object"
    ]})"));
    // Array comparison depends on order, so this also proves that the six remaining entries of
    // nine keep their sequence and their other members, such as "rules".
    EXPECT_EQ(patch["libraries"], parse_or_die(R"([
        {"name": "com.mojang:netty:1.6"},
        {"name": "net.java.jinput:jinput:2.0.5", "rules": [{"action": "allow"}]},
        {"name": "com.example:lwjgl-helper:1"},
        {"downloads": {}},
        {"name": 12},
        "not an object"
    ])"));
}

// Only the leading number selects the uid: "3.2.2" gives "org.lwjgl3", while "2.9.4" and its
// nightly build both give "org.lwjgl". The version itself goes into "suggests" complete, suffix
// included.
TEST(GamePatch, LwjglRequirementFollowsTheMajorVersion) {
    for (auto [lwjgl, uid] : {std::pair{"3.2.2", "org.lwjgl3"}, std::pair{"2.9.4", "org.lwjgl"},
                              std::pair{"2.9.4-nightly-20150209", "org.lwjgl"}}) {
        json::Value patch = game_patch(launch_with("{}"), "1.8.9", lwjgl);
        // The extra pair of braces makes one object with two members inside the array, instead of
        // an array of pairs.
        EXPECT_EQ(patch["requires"], json::Value::array({{{"suggests", lwjgl}, {"uid", uid}}}));
    }
}

TEST(GamePatch, ExactTextWithFixedMemberOrderAndNullsForMissingMembers) {
    // Source members in an unusual order, "assetIndex" and "type" missing.
    json::Value launch = parse_or_die(R"({
        "type": null,
        "libraries": [{"name": "a:b:1"}],
        "downloads": {"server": {}, "client": {"url": "u", "size": 1}},
        "minecraftArguments": "--x",
        "releaseTime": "2011-07-07T22:00:00+00:00",
        "mainClass": "net.minecraft.launchwrapper.Launch"
    })");
    // The text above carries "type" as an explicit null. Erasing it makes the member truly absent,
    // so the null in the result has to come from the patch builder and not from a copied value.
    launch.erase("type");
    auto text = build_mmc_launch_json(launch, "b1.7.3", "2.9.0");
    ASSERT_TRUE(text) << text.error().message;
    // The patch's own members come in one fixed order, whatever the order in the source, with
    // "+traits" at the end. Copied objects keep their own order, which is why "url" still stands
    // before "size". Only the client download is taken, renamed to "artifact", and the id b1.7.3
    // ends up in the main jar name as "com.mojang:minecraft:b1.7.3:client". The text ends without
    // a newline.
    EXPECT_EQ(*text, R"({
  "assetIndex": null,
  "compatibleJavaMajors": [
    8,
    17,
    21
  ],
  "formatVersion": 1,
  "libraries": [
    {
      "name": "a:b:1"
    }
  ],
  "mainClass": "net.minecraft.launchwrapper.Launch",
  "mainJar": {
    "downloads": {
      "artifact": {
        "url": "u",
        "size": 1
      }
    },
    "name": "com.mojang:minecraft:b1.7.3:client"
  },
  "minecraftArguments": "--x",
  "name": "Minecraft",
  "releaseTime": "2011-07-07T22:00:00+00:00",
  "requires": [
    {
      "suggests": "2.9.0",
      "uid": "org.lwjgl"
    }
  ],
  "type": null,
  "uid": "net.minecraft",
  "version": "b1.7.3",
  "+traits": [
    "texturepacks"
  ]
})");
}

// Each description is valid JSON of an unusable shape: a client download that is missing or not an
// object, no "downloads", "libraries" missing or not an array, or a top level that is an array. An
// empty LWJGL version fails too. All must come back as an error value, since an escaping exception
// would fail the test.
TEST(GamePatch, UnusableDescriptionsFailWithoutStopping) {
    struct Case {
        std::string launch;
        std::string lwjgl;
    };
    for (const Case& c : std::vector<Case>{
             {R"({"downloads": {"client": "x"}, "libraries": []})", "2.9.4"},
             {R"({"downloads": {}, "libraries": []})", "2.9.4"},
             {R"({"libraries": []})", "2.9.4"},
             {R"({"downloads": {"client": {}}, "libraries": {}})", "2.9.4"},
             {R"({"downloads": {"client": {}}})", "2.9.4"},
             {R"({"downloads": {"client": {}}, "libraries": []})", ""},
             {R"([1, 2])", "2.9.4"},
         }) {
        // The text parses in every case, so a failure can only come from the builder.
        auto text = build_mmc_launch_json(parse_or_die(c.launch), "1.8.9", c.lwjgl);
        EXPECT_FALSE(text) << c.launch << " / '" << c.lwjgl << "'";
    }
}

// ---- Templates ------------------------------------------------------------------------

TEST(Templates, EscapedValuesAreTheInnerTextOfAJsonString) {
    EXPECT_EQ(json_string_content("net.fabricmc:intermediary"), "net.fabricmc:intermediary");
    EXPECT_EQ(json_string_content("a\"b\\c\nd\x01/\u00e9"), "a\\\"b\\\\c\\nd\\u0001/\u00e9");
}

TEST(Templates, PlaceholdersAreReplacedEverywhereInOnePass) {
    // A value that holds a placeholder, earlier or later in the list, goes in as it is.
    std::string text = fill_json_template("${a}-${b}-${a}", {{"${a}", "${b}"}, {"${b}", "x\"y"}});
    // The first placeholder yields "${b}", which is left alone, while the "${b}" of the template
    // itself becomes x\"y with its quotation mark escaped.
    EXPECT_EQ(text, "${b}-x\\\"y-${b}");
    // The two values spell "${b}" only once they stand side by side. The scan goes on after each
    // inserted value, so text formed across the seam is not matched.
    EXPECT_EQ(fill_json_template("${a}${b}", {{"${a}", "$"}, {"${b}", "{b}"}}), "${b}");
    EXPECT_EQ(fill_json_template("${b}", {{"${a}", "x"}, {"${b}", "${a}"}}), "${a}");
    // A "$" that starts no placeholder is copied and the scan moves on by one character, so the
    // placeholder right behind it is still found.
    EXPECT_EQ(fill_json_template("$${a}}", {{"${a}", "1"}}), "$1}");
    EXPECT_EQ(fill_json_template("\"${a}\"", {{"${a}", "1.8.9"}}), "\"1.8.9\"");
}

// Compares every byte: the version appears only in the name line, and the last line has no
// newline.
TEST(Templates, InstanceConfiguration) {
    EXPECT_EQ(instance_cfg("1.8.9"),
              "InstanceType=OneSix\nMCLaunchMethod=LauncherPart\niconKey=tamsel\n"
              "name=TamselMC 1.8.9\nOverrideCommands=true\n"
              "WrapperCommand=env __GL_THREADED_OPTIMIZATIONS=0");
}

// The loader type changes only the name and the uid. The intermediary version equals the game
// version here, so a test that must tell the two apart has to set one of them itself.
TemplateValues values_for(std::string lwjgl,
                          net::meta::LoaderType type = net::meta::LoaderType::Fabric) {
    bool fabric = type == net::meta::LoaderType::Fabric;
    return {.mc_version = "1.8.9",
            .intermediary_version = "1.8.9",
            .intermediary_maven = "net.fabricmc:intermediary",
            .loader_version = "0.16.10",
            .loader_name = fabric ? "Fabric Loader" : "Quilt Loader",
            .loader_uid = fabric ? "net.fabricmc.fabric-loader" : "org.quiltmc.quilt-loader",
            .lwjgl_version = std::move(lwjgl)};
}

// Byte comparison, so the four-space indentation and the final newline count. The library name is
// the maven coordinate, a colon and the intermediary version: "net.fabricmc:intermediary" and
// "1.8.9" give "net.fabricmc:intermediary:1.8.9".
TEST(Templates, IntermediaryPatchBytes) {
    EXPECT_EQ(intermediary_patch(values_for("2.9.4"), "http://127.0.0.1:1/maven/releases"),
              R"({
    "formatVersion": 1,
    "libraries": [
        {
            "name": "net.fabricmc:intermediary:1.8.9",
            "url": "http://127.0.0.1:1/maven/releases"
        }
    ],
    "name": "Intermediary Mappings",
    "requires": [
        {
            "equals": "1.8.9",
            "uid": "net.minecraft"
        }
    ],
    "type": "release",
    "uid": "net.fabricmc.intermediary",
    "version": "1.8.9"
}
)");
}

TEST(Templates, IntermediaryPatchStaysValidJsonWithHostileValues) {
    TemplateValues values = values_for("2.9.4");
    values.mc_version = "1.8\"9\\";
    values.intermediary_version = "v\n1";
    values.intermediary_maven = "g:\"a\"";
    // Parsing the result back shows two things at once: the text is still valid JSON, and each
    // string decodes to exactly the value that went in.
    json::Value patch = parse_or_die(intermediary_patch(values, "http://h/\"r\""));
    EXPECT_EQ(patch["libraries"][0]["name"], "g:\"a\":v\n1");
    EXPECT_EQ(patch["libraries"][0]["url"], "http://h/\"r\"");
    EXPECT_EQ(patch["requires"][0]["equals"], "1.8\"9\\");
    EXPECT_EQ(patch["version"], "v\n1");
}

// Values that look like placeholders of the same template stay as they came.
TEST(Templates, IntermediaryPatchKeepsPlaceholderTextInValues) {
    // The values name each other in pairs: game version with intermediary version, and coordinate
    // with repository. Replacing one placeholder after another over the whole text would expand
    // one value of each pair in whatever order it was done, so only a single pass meets the
    // expectations.
    TemplateValues values = values_for("2.9.4");
    values.mc_version = "1.8.9${intermediary_ver}";
    values.intermediary_version = "1.8.9${mc_version}";
    values.intermediary_maven = "g:${maven_repository}";
    json::Value patch = parse_or_die(intermediary_patch(values, "http://h/${intermediary_maven}"));
    EXPECT_EQ(patch["libraries"][0]["name"], "g:${maven_repository}:1.8.9${mc_version}");
    EXPECT_EQ(patch["libraries"][0]["url"], "http://h/${intermediary_maven}");
    EXPECT_EQ(patch["requires"][0]["equals"], "1.8.9${intermediary_ver}");
    EXPECT_EQ(patch["version"], "1.8.9${mc_version}");
}

// Fixes the order of the components as well as their members: LWJGL, game, intermediary, loader.
// The leading 2 of "2.9.4" turns into both the "LWJGL 2" name and the "org.lwjgl" uid.
TEST(Templates, ComponentListExactText) {
    auto components = component_list(values_for("2.9.4"));
    ASSERT_TRUE(components) << components.error().message;
    auto text = json::pretty(*components);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({
  "components": [
    {
      "cachedName": "LWJGL 2",
      "cachedVersion": "2.9.4",
      "cachedVolatile": true,
      "dependencyOnly": true,
      "uid": "org.lwjgl",
      "version": "2.9.4"
    },
    {
      "cachedName": "Minecraft",
      "cachedRequires": [
        {
          "suggests": "2.9.4",
          "uid": "org.lwjgl"
        }
      ],
      "cachedVersion": "1.8.9",
      "important": true,
      "uid": "net.minecraft",
      "version": "1.8.9"
    },
    {
      "cachedName": "Intermediary Mappings",
      "cachedRequires": [
        {
          "equals": "1.8.9",
          "uid": "net.minecraft"
        }
      ],
      "cachedVersion": "1.8.9",
      "dependencyOnly": true,
      "uid": "net.fabricmc.intermediary",
      "version": "1.8.9"
    },
    {
      "cachedName": "Fabric Loader",
      "cachedRequires": [
        {
          "uid": "net.fabricmc.intermediary"
        }
      ],
      "cachedVersion": "0.16.10",
      "uid": "net.fabricmc.fabric-loader",
      "version": "0.16.10"
    }
  ],
  "formatVersion": 1
})");
}

TEST(Templates, ComponentListLwjgl3AndQuilt) {
    TemplateValues values = values_for("3.3.3", net::meta::LoaderType::Quilt);
    // Made different from the game version so that the checks below can tell which of the two each
    // member is filled from.
    values.intermediary_version = "1.19.2-x";
    auto components = component_list(values);
    ASSERT_TRUE(components) << components.error().message;
    const json::Value& list = (*components)["components"];
    EXPECT_EQ(list[0]["cachedName"], "LWJGL 3");
    EXPECT_EQ(list[0]["uid"], "org.lwjgl3");
    EXPECT_EQ(list[1]["cachedRequires"][0]["uid"], "org.lwjgl3");
    EXPECT_EQ(list[2]["cachedVersion"], "1.19.2-x");
    // For the intermediary component only "cachedVersion" follows the intermediary version;
    // "version" stays the game version.
    EXPECT_EQ(list[2]["version"], "1.8.9");
    EXPECT_EQ(list[3]["cachedName"], "Quilt Loader");
    EXPECT_EQ(list[3]["uid"], "org.quiltmc.quilt-loader");
    EXPECT_EQ(list[3]["cachedRequires"][0]["uid"], "net.fabricmc.intermediary");
}

// Replaces every string equal to `from` anywhere in `value` by `to`.
void replace_strings(json::Value& value, const std::string& from, const std::string& to) {
    // Only a whole string that equals `from` is replaced, never a part of one, and the new text is
    // not searched again.
    if (value.is_string() && value.get_ref<const std::string&>() == from) {
        value = to;
    } else if (value.is_structured()) {
        // Iterating over an object gives its values and not its keys, so member names are never
        // changed.
        for (json::Value& element : value)
            replace_strings(element, from, to);
    }
}

// Remote text that holds quotation marks, backslashes, control characters or placeholders
// stays inside the strings it fills: the list has the shape of an ordinary one, with the text
// where the ordinary value was.
TEST(Templates, ComponentListKeepsHostileValuesInTheirStrings) {
    struct Case {
        // A pointer to member, so that one loop can put the text into a different field for each
        // case.
        std::string TemplateValues::*field;
        std::string hostile;
    };
    // The first group tries to close the string early and add members, or to escape its closing
    // quotation mark with a final backslash. The second group holds placeholder names, which must
    // come out unexpanded.
    const Case cases[] = {
        {&TemplateValues::loader_version, R"(0.16.10","uid":"evil)"},
        {&TemplateValues::loader_version, "0.16.10\\"},
        {&TemplateValues::mc_version, "1.8.9\"}],\"x\":[{\"y\":\""},
        {&TemplateValues::intermediary_version, "1.8.9+i\n\t\x01"},
        {&TemplateValues::lwjgl_version, R"(2.9.4","uid":"org.lwjgl3)"},
        {&TemplateValues::loader_name, "Fabric Loader\u00e9\"/"},
        {&TemplateValues::mc_version, "1.8.9${lwjgl_version}"},
        {&TemplateValues::loader_version, "0.16.10${lwjgl_uid}"},
        {&TemplateValues::lwjgl_version, "2.9.4${mc_version}${lwjgl_major_ver}"},
        {&TemplateValues::intermediary_version, "${loader_version}${loader_name}"},
        {&TemplateValues::loader_name, "${loader_uid}${intermediary_ver}"},
        {&TemplateValues::loader_uid, "${mc_version}"},
    };
    TemplateValues ordinary = values_for("2.9.4");
    // With the default, the game and intermediary versions would both be "1.8.9", and replacing
    // the one in the expected list would also change the other.
    ordinary.intermediary_version = "1.8.9+i";  // every value distinct from the others
    auto ordinary_list = component_list(ordinary);
    ASSERT_TRUE(ordinary_list) << ordinary_list.error().message;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hostile);
        TemplateValues values = ordinary;
        // The member access c.field binds tighter than ".*", so this assigns to the field of
        // `values` that the case points to.
        values.*c.field = c.hostile;
        auto components = component_list(values);
        ASSERT_TRUE(components) << components.error().message;
        json::Value expected = *ordinary_list;
        // The expected list is the ordinary one with the text swapped in. For an LWJGL version of
        // 2.9.4 that changes three strings, "cachedVersion", "version" and "suggests", while the
        // uid stays "org.lwjgl" because the text still starts with 2.
        replace_strings(expected, ordinary.*c.field, c.hostile);
        // The two fallbacks differ on purpose, so that two failed conversions cannot compare as
        // equal.
        EXPECT_EQ(json::pretty(*components).value_or("?"), json::pretty(expected).value_or("!"));
    }
    // An empty LWJGL version has no leading number to choose the component from, so the list fails
    // instead of guessing.
    EXPECT_FALSE(component_list(values_for("")));
}

// The coordinate must end with a colon and the version, and that ending is cut off.
// "net.fabricmc:intermediary1.8.9" ends with the right version but lacks the colon, and "1.8.9"
// alone has nothing before it, so both are refused just like a different version.
TEST(Templates, IntermediaryMavenCoordinate) {
    struct Case {
        std::string maven, version;
        std::optional<std::string> expected;
    };
    for (const Case& c : std::vector<Case>{
             {"net.fabricmc:intermediary:1.8.9", "1.8.9", "net.fabricmc:intermediary"},
             {"net.fabricmc:intermediary:1.2.5-client", "1.2.5-client",
              "net.fabricmc:intermediary"},
             {"net.fabricmc:intermediary:1.8.8", "1.8.9", std::nullopt},
             {"net.fabricmc:intermediary1.8.9", "1.8.9", std::nullopt},
             {"1.8.9", "1.8.9", std::nullopt},
         }) {
        auto coordinate = intermediary_maven_coordinate(
            {.version = c.version, .stable = true, .maven = c.maven, .version_no_side = c.version});
        if (c.expected) {
            ASSERT_TRUE(coordinate) << c.maven;
            EXPECT_EQ(*coordinate, *c.expected);
        } else {
            ASSERT_FALSE(coordinate) << c.maven;
            // One message covers every kind of refusal, so a caller cannot tell them apart by the
            // text.
            EXPECT_EQ(coordinate.error().message,
                      "Failed to retrieve intermediary maven coordinates");
        }
    }
}

// ---- Loader library patches -----------------------------------------------------------

TEST(LibraryPatch, ExactOneLineText) {
    auto patch = library_patch({"net.fabricmc:sponge-mixin:0.15.4", "https://maven.example/"});
    ASSERT_TRUE(patch) << patch.error().message;
    // The exact spacing is part of the check, including the missing space between the library name
    // and "url".
    EXPECT_EQ(patch->text,
              R"({"formatVersion": 1, "libraries": [{"name": "net.fabricmc:sponge-mixin:0.15.4",)"
              R"("url": "https://maven.example/"}], "name": "sponge-mixin", "type": "release", )"
              R"("uid": "net.fabricmc.sponge-mixin", "version": "0.15.4"})");
    EXPECT_EQ(library_component(*patch),
              parse_or_die(R"({"cachedName": "sponge-mixin", "cachedVersion": "0.15.4",
                               "uid": "net.fabricmc.sponge-mixin"})"));
    // The temporary component lives until the comparison is done, so the key of its iterator is
    // still valid here.
    EXPECT_EQ(library_component(*patch).begin().key(), "cachedName");
}

// The group ends at the first colon and the version starts after the last one; what lies between
// is the artifact, and the uid joins group and artifact with dots in place of colons. So "a:b:c:d"
// gives artifact "b:c", version "d" and uid "a.b.c". An empty version, as in "g:a:", is accepted.
TEST(LibraryPatch, Derivation) {
    struct Case {
        std::string name, uid, artifact, version;
    };
    for (const Case& c : std::vector<Case>{
             {"net.fabricmc:sponge-mixin:0.15.4", "net.fabricmc.sponge-mixin", "sponge-mixin",
              "0.15.4"},
             {"org.ow2.asm:asm:9.7.1", "org.ow2.asm.asm", "asm", "9.7.1"},
             {"a:b:c:d", "a.b.c", "b:c", "d"},
             {"g:a:", "g.a", "a", ""},
         }) {
        auto patch = library_patch({c.name, "u"});
        ASSERT_TRUE(patch) << c.name << ": " << patch.error().message;
        EXPECT_EQ(patch->uid, c.uid);
        EXPECT_EQ(patch->artifact, c.artifact);
        EXPECT_EQ(patch->version, c.version);
    }
}

// The uid becomes a file name, so a slash, a backslash or a NUL character in it is refused, and so
// are the names "." and "..": "::1" derives the first and ":.:1" the second. The first three
// coordinates have too few colons. The explicit length of 7 keeps the text behind the NUL
// character.
TEST(LibraryPatch, RefusesCoordinatesThatCannotNameAFile) {
    for (const std::string& name :
         std::vector<std::string>{"a:1", "plain", "", "a/b:c:1", "a\\b:c:1", ":.:1", "::1",
                                  std::string("a\0b:c:1", 7)}) {
        auto patch = library_patch({name, "u"});
        EXPECT_FALSE(patch) << name << " gave uid " << (patch ? patch->uid : "");
    }
    // Dots alone are a file name like any other once there are more than two.
    auto dots = library_patch({"..:..:1", "u"});
    ASSERT_TRUE(dots);
    // Group "..", a joining dot and artifact ".." make five dots, which no longer name the current
    // or parent directory.
    EXPECT_EQ(dots->uid, ".....");
}

// The version ends in a backslash, which unescaped would swallow the closing quotation mark of its
// string.
TEST(LibraryPatch, HostileValuesAreEscaped) {
    auto patch = library_patch({"g:a\"x:1\\", "http://u/\"\n"});
    ASSERT_TRUE(patch) << patch.error().message;
    json::Value parsed = parse_or_die(patch->text);
    EXPECT_EQ(parsed["libraries"][0]["name"], "g:a\"x:1\\");
    EXPECT_EQ(parsed["libraries"][0]["url"], "http://u/\"\n");
    EXPECT_EQ(parsed["name"], "a\"x");
    EXPECT_EQ(parsed["version"], "1\\");
}

// ---- Writers --------------------------------------------------------------------------

TEST(DirectoryWriter, WritesFilesAndDirectoriesBelowTheRoot) {
    TempDir dir;
    DirectoryWriter writer(dir.path());
    // Writing before create_dir has made "patches" must fail, since the writer does not create
    // parents for a file.
    auto early = writer.write_file("patches/net.minecraft.json", "x");
    ASSERT_FALSE(early);
    EXPECT_NE(early.error().message.find("NotFound"), std::string::npos) << early.error().message;

    ASSERT_TRUE(writer.write_file("instance.cfg", "first"));
    ASSERT_TRUE(writer.write_file("instance.cfg", "second"));
    ASSERT_TRUE(writer.create_dir("patches"));
    ASSERT_TRUE(writer.create_dir("patches"));  // an existing directory is fine
    // The length is given so that the text includes a NUL character; the writer has to go by the
    // size of the data and not stop at that character.
    ASSERT_TRUE(writer.write_file("patches/net.minecraft.json", std::string("a\0b", 3)));
    EXPECT_EQ(read_text(dir.path() / "instance.cfg"), "second");
    EXPECT_EQ(read_text(dir.path() / "patches/net.minecraft.json"), std::string("a\0b", 3));
    ASSERT_TRUE(writer.create_dir("x/y"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "x/y"));
}

TEST(ZipWriter, EntriesInCallOrderWithMethodsAndModes) {
    TempDir dir;
    auto path = dir.path() / "Tamsel-1.8.9.zip";
    {
        auto archive = zip::Writer::create(path, true);
        ASSERT_TRUE(archive) << archive.error().message;
        // Held through the base class, so leaving the block completes the archive by way of the
        // virtual destructor. The archive must be complete before the checks below open it.
        std::unique_ptr<Writer> writer = std::make_unique<ZipWriter>(std::move(*archive));
        ASSERT_TRUE(writer->write_file("instance.cfg", "InstanceType=OneSix"));
        ASSERT_TRUE(writer->create_dir("patches"));
        // A name that already ends in "/" gets no second one, and a final backslash counts as an
        // ending too, so "back\" is stored unchanged as a directory.
        ASSERT_TRUE(writer->create_dir("already/"));
        ASSERT_TRUE(writer->create_dir("back\\"));
        ASSERT_TRUE(writer->write_file("patches/net.minecraft.json", std::string(5000, 'x')));
    }
    std::vector<ZipListing> entries = zipinfo_listing(path);
    // Has to stop the test on a mismatch, because the loop below indexes `expected` by the
    // position in `entries`.
    ASSERT_EQ(entries.size(), 5u);
    std::vector<std::tuple<std::string, std::string, std::string>> expected = {
        {"-rw-r--r--", "defN", "instance.cfg"},
        {"drwxr-xr-x", "stor", "patches/"},
        {"drwxr-xr-x", "stor", "already/"},
        {"drwxr-xr-x", "stor", "back\\"},
        {"-rw-r--r--", "defN", "patches/net.minecraft.json"},
    };
    for (size_t i = 0; i < entries.size(); ++i) {
        auto [mode, method, name] = expected[i];
        EXPECT_EQ(entries[i].mode, mode) << name;
        EXPECT_EQ(entries[i].method, method) << name;
        EXPECT_EQ(entries[i].name, name);
    }
    expect_valid_zip(path);
    // Reads the long entry back, so the data is known to survive compression and not merely to be
    // listed.
    auto content = zip::read_entry(path, "patches/net.minecraft.json");
    ASSERT_TRUE(content) << content.error().message;
    EXPECT_EQ(*content, std::string(5000, 'x'));
}

// A run that stops early never calls finish(), so the destructor alone must leave a readable
// archive with the entries written so far.
TEST(ZipWriter, ArchiveReleasedPartWayIsValid) {
    TempDir dir;
    auto path = dir.path() / "partial.zip";
    {
        auto archive = zip::Writer::create(path, true);
        ASSERT_TRUE(archive) << archive.error().message;
        std::unique_ptr<Writer> writer = std::make_unique<ZipWriter>(std::move(*archive));
        ASSERT_TRUE(writer->write_file("instance.cfg", "a"));
        ASSERT_TRUE(writer->create_dir("patches"));
        // The run stops here; releasing the writer completes the archive.
    }
    std::vector<ZipListing> entries = zipinfo_listing(path);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].name, "patches/");
    expect_valid_zip(path);
}

// ---- Staging ----------------------------------------------------------------------------

// The directory is built beside the target under a name of our own, counted past one an
// earlier process of our id left, and takes the target's name only while nothing is there:
// rename() would quietly replace an empty directory that appeared meanwhile.
TEST(StagedDirectory, TakesTheTargetNameOnlyWhenNothingIsThere) {
    TempDir dir;
    const std::filesystem::path target = dir.path() / "Tamsel-1.8.9";
    const std::string ours = "Tamsel-1.8.9." + std::to_string(process::current_process_id());
    // Occupies the first name that create() would choose for this process id, which forces it on
    // to the one ending in "-0-1.part".
    write_text(dir.path() / (ours + "-0-0.part"), "left by an earlier process");
    {
        auto staged = StagedDirectory::create(target);
        ASSERT_TRUE(staged) << staged.error().message;
        EXPECT_EQ(staged->path(), dir.path() / (ours + "-0-1.part"));
        write_text(staged->path() / "instance.cfg", "cfg");
        // The target appears between create() and commit(), so the check for it has to take place
        // in commit().
        std::filesystem::create_directory(target);
        Status refused = staged->commit();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "Instance already exists");
        // The refused commit has moved nothing: the directory that appeared is still empty and has
        // not received instance.cfg.
        EXPECT_TRUE(entry_names(target).empty());
    }
    EXPECT_EQ(entry_names(dir.path()),
              (std::vector<std::string>{"Tamsel-1.8.9", ours + "-0-0.part"}))
        << "an uncommitted directory is removed";

    // Frees the name again; this works because the directory is empty, as checked above.
    std::filesystem::remove(target);
    auto staged = StagedDirectory::create(target);
    ASSERT_TRUE(staged) << staged.error().message;
    write_text(staged->path() / "instance.cfg", "cfg");
    ASSERT_TRUE(staged->commit());
    // After a successful commit the object no longer names a directory, since its files now belong
    // to the target.
    EXPECT_TRUE(staged->path().empty());
    EXPECT_EQ(read_text(target / "instance.cfg"), "cfg");
    // The file of the earlier process is still there: neither create() nor commit() touches part
    // files other than its own.
    EXPECT_EQ(entry_names(dir.path()),
              (std::vector<std::string>{"Tamsel-1.8.9", ours + "-0-0.part"}));
}

}  // namespace
}  // namespace tamsel::actions::mmc_pack
