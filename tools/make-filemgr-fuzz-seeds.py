#!/usr/bin/env python3
"""Writes the seed corpora of the mount-table and containment fuzz targets."""
import os
import sys

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fuzz", "corpus")

mountinfo = {
    "plain": "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/vda rw\n",
    "loop": "40 22 7:0 / /Developer ro,relatime - ext4 /dev/loop0 ro\n"
            "41 22 7:1 / /mnt/with\\040space ro - squashfs /dev/loop1p1 ro\n",
    "optional-fields": "50 22 0:5 / /dev rw master:2 shared:3 - devtmpfs udev rw,size=1k\n",
    "truncated": "60 22 7:2 / /x ro -\n61 22\n",
    "escapes": "70 22 7:3 / /a\\134b\\011c ro - ext4 /dev/loop3 ro\n",
}

containment = {
    "sibling": "\n../b\na/c/l1",
    "two-link-escape": "../..\na/c/l1/..\nl2",
    "absolute": "/etc\n\nl2",
    "dangling": "newname\n\na/c/l1",
    "climb-missing": "\nl3/../..\nl2",
    "root": "\n.\nl2",
}

for name, seeds in (("mountinfo", mountinfo), ("containment", containment)):
    folder = os.path.join(root, name)
    os.makedirs(folder, exist_ok=True)
    for seed, text in seeds.items():
        with open(os.path.join(folder, seed), "w") as f:
            f.write(text)
sys.exit(0)
