#!/usr/bin/env python3
"""Writes the expected patches/net.minecraft.json for one game version from the
mc-versions fixture documents. Used once per case; the output was then checked by hand.

The client download is left as @CLIENT_SHA1@, @CLIENT_SIZE@ and @CLIENT_URL@: the offline
mirror replaces it with a stand-in jar of its own.

usage: make_game_patch.py <mc-versions dir> <game version id> > net.minecraft.json
"""
import json
import os
import sys


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def merge(target, manifest):
    # The base document wins; manifests only add what is missing, into nested objects too.
    for key, value in manifest.items():
        if key not in target:
            target[key] = value
        elif target[key] == value and type(target[key]) is type(value):
            pass
        elif isinstance(target[key], dict) and isinstance(value, dict):
            merge(target[key], value)


def lwjgl_version(manifests):
    for manifest in manifests:
        libraries = manifest.get("libraries") if isinstance(manifest, dict) else None
        if not isinstance(libraries, list):
            continue
        for library in libraries:
            name = library.get("name") if isinstance(library, dict) else None
            if isinstance(name, str):
                parts = name.split(":")
                if len(parts) > 2 and parts[1] == "lwjgl":
                    return parts[2]
    raise SystemExit("no lwjgl")


def main():
    root, game_id = sys.argv[1], sys.argv[2]
    base = load(os.path.join(root, "version", "manifest", game_id + ".json"))
    details = load(os.path.join(root, "version", game_id + ".json"))
    manifests = [load(os.path.normpath(os.path.join(root, "version", m["url"])))
                 for m in details["manifests"]]
    for manifest in manifests:
        if isinstance(manifest, dict):
            merge(base, manifest)
    lwjgl = lwjgl_version(manifests)

    client = base["downloads"]["client"]
    for key, placeholder in (("sha1", "@CLIENT_SHA1@"), ("size", "@CLIENT_SIZE@"),
                             ("url", "@CLIENT_URL@")):
        client[key] = placeholder

    def dropped(library):
        name = library.get("name") if isinstance(library, dict) else None
        return isinstance(name, str) and ("org.ow2.asm" in name or "org.lwjgl" in name)

    traits = []
    main_class = base.get("mainClass")
    if isinstance(main_class, str) and "launchwrapper" in main_class:
        traits.append("texturepacks")
    line = base.get("minecraftArguments")
    line = line if isinstance(line, str) else ""
    arguments = base.get("arguments")
    game = arguments.get("game") if isinstance(arguments, dict) else None
    if isinstance(game, list) and game:
        line = "".join(item + " " for item in game if isinstance(item, str)).strip()
        traits.append("FirstThreadOnMacOs")

    patch = {
        "assetIndex": base.get("assetIndex"),
        "compatibleJavaMajors": [8, 17, 21],
        "formatVersion": 1,
        "libraries": [library for library in base["libraries"] if not dropped(library)],
        "mainClass": main_class,
        "mainJar": {"downloads": {"artifact": client},
                    "name": "com.mojang:minecraft:" + game_id + ":client"},
        "minecraftArguments": line,
        "name": "Minecraft",
        "releaseTime": base.get("releaseTime"),
        "requires": [{"suggests": lwjgl,
                      "uid": "org.lwjgl3" if lwjgl.startswith("3") else "org.lwjgl"}],
        "type": base.get("type"),
        "uid": "net.minecraft",
        "version": game_id,
    }
    if traits:
        patch["+traits"] = traits
    text = json.dumps(patch, indent=2, ensure_ascii=False)
    sys.stdout.write(text.replace('"@CLIENT_SIZE@"', "@CLIENT_SIZE@"))


main()
