// The mmc command against unusual remote values and runs that end part way: values that look
// like the instance templates' placeholders, and runs killed while the instance is written.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/files.h"
#include "support/processes.h"

namespace tamsel::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using tamsel::testing::read_text;
using tamsel::testing::TempDir;

class MmcHostileE2E : public SharedMirrorTest {
  protected:
    // Makes the mirror list game version `id` (with the documents of 1.8.9) and fabric loader
    // version `loader`, and serve the 1.8.9 client profile for the pair.
    void serve_versions(const std::string& id, const std::string& loader) {
        Json manifest = Json::parse(mirror().fetch("/mc-versions/version_manifest.json"));
        for (Json& version : manifest["versions"]) {
            if (version["id"] == "1.8.9")
                version["id"] = id;
        }
        mirror().set_fault("/mc-versions/version_manifest.json", 200, manifest.dump());
        Json intermediaries = Json::parse(mirror().fetch("/meta/v3/versions/intermediary"));
        intermediaries.push_back({{"version", id},
                                  {"stable", true},
                                  {"maven", "net.tamselmc:varnel-intermediary:" + id},
                                  {"versionNoSide", id}});
        mirror().set_fault("/meta/v3/versions/intermediary", 200, intermediaries.dump());
        Json loaders = Json::parse(mirror().fetch("/meta/v3/versions/fabric-loader"));
        loaders.push_back({{"separator", "."},
                           {"build", 10},
                           {"maven", "net.fabricmc:fabric-loader:" + loader},
                           {"version", loader},
                           {"stable", true},
                           {"versionNoSide", loader}});
        mirror().set_fault("/meta/v3/versions/fabric-loader", 200, loaders.dump());
        mirror().set_fault("/mc-versions/version/manifest/" + id + ".json", 200,
                           mirror().fetch("/mc-versions/version/manifest/1.8.9.json"));
        std::string profile =
            mirror().fetch("/meta/v3/versions/fabric-loader/1.8.9/0.16.10/profile/json");
        mirror().set_fault("/meta/v3/versions/fabric-loader/" + id + "/" + loader + "/profile/json",
                           200, profile);
    }
};

// ---- Placeholders in remote values ----------------------------------------------------------

// A game or loader version that holds the text of a template placeholder is written as it came,
// in the component list and the intermediary patch alike.
TEST_F(MmcHostileE2E, ValuesThatLookLikePlaceholdersStayAsTheyCame) {
    struct Case {
        std::string id;
        std::string loader;
    };
    const Case cases[] = {
        {"1.8.9${lwjgl_version}", "0.16.10"},
        {"1.8.9", "0.16.10${lwjgl_uid}"},
        {"1.8.9${intermediary_ver}${loader_name}", "0.16.10${mc_version}${lwjgl_major_ver}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id + " / " + c.loader);
        mirror().clear_faults();
        serve_versions(c.id, c.loader);
        TempDir output;
        RunResult result = run_installer({"mmc", "-m", c.id, "--loader-version", c.loader,
                                          "--generate-zip", "false", "-d", output.path().string()},
                                         mirror().env());
        ASSERT_EQ(result.exit_status, 0) << result.err;

        const fs::path instance = output.path() / ("Tamsel-" + c.id);
        Json pack = Json::parse(read_text(instance / "mmc-pack.json"));
        const Json& components = pack["components"];
        EXPECT_EQ(components[0]["version"], "2.9.4-nightly-20150209");
        EXPECT_EQ(components[0]["uid"], "org.lwjgl");
        EXPECT_EQ(components[1]["version"], c.id);
        EXPECT_EQ(components[1]["cachedVersion"], c.id);
        EXPECT_EQ(components[2]["version"], c.id);
        EXPECT_EQ(components[2]["cachedVersion"], c.id);
        EXPECT_EQ(components[2]["cachedRequires"][0]["equals"], c.id);
        EXPECT_EQ(components[3]["version"], c.loader);
        EXPECT_EQ(components[3]["cachedVersion"], c.loader);
        EXPECT_EQ(components[3]["cachedName"], "Fabric Loader");

        Json intermediary =
            Json::parse(read_text(instance / "patches" / "net.fabricmc.intermediary.json"));
        EXPECT_EQ(intermediary["version"], c.id);
        EXPECT_EQ(intermediary["requires"][0]["equals"], c.id);
        EXPECT_EQ(intermediary["libraries"][0]["name"], "net.tamselmc:varnel-intermediary:" + c.id);
        Json game = Json::parse(read_text(instance / "patches" / "net.minecraft.json"));
        EXPECT_EQ(game["version"], c.id);
        EXPECT_NE(read_text(instance / "instance.cfg").find("\nname=TamselMC " + c.id + "\n"),
                  std::string::npos);
    }
}

}  // namespace
}  // namespace tamsel::e2e
