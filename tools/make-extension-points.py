#!/usr/bin/env python3
"""Writes the SDK's table of app-extension points into a folder (the service
layer's ExtensionPoints folder below a device root): one property list per
point, "<identifier>.plist", holding what an extension of that point gets
filled in where its own Info.plist leaves it out.

    make-extension-points.py FOLDER
"""
import os
import plistlib
import sys

plistlib.PLISTHEADER = b'<?xml version="1.0" encoding="UTF-8"?>\n'  # no DOCTYPE line in what we write


def definition(name):
    return {
        "ZCBundlePackageType": "RVQ!",
        "PiporaService": {"ServiceType": "Application"},
        "KEExtension": {"KEExtensionAttributes": {"KEExtensionPointName": name, "KEExtensionPointVersion": "1.0"}},
    }


POINTS = {
    "com.corvane.glimmet": definition("Glimmet"),
    "com.corvane.intents-service": definition("Intents"),
    "com.corvane.intents-ui-service": definition("IntentsUI"),
    "com.corvane.message-payload-provider": definition("MessagePayloadProvider"),
    "com.corvane.fileprovider-nonui": definition("FileProvider"),
}


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip())
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    # The service layer trusts the table only when no one else may write it.
    os.chmod(folder, 0o755)
    for identifier, value in POINTS.items():
        path = os.path.join(folder, identifier + ".plist")
        with open(path, "wb") as f:
            plistlib.dump(value, f, fmt=plistlib.FMT_XML)
        os.chmod(path, 0o644)


if __name__ == "__main__":
    main()
