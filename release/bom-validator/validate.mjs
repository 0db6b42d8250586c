// SPDX-FileCopyrightText: The crc8-table authors
// SPDX-License-Identifier: MIT

// Validates a bill of materials against CycloneDX 1.6 with the CycloneDX
// library's strict JSON validator, whose version package-lock.json pins:
//   npm ci && node validate.mjs crc8-table-VERSION.cdx.json
import { readFileSync } from "node:fs";
import { Spec, Validation } from "@cyclonedx/cyclonedx-library";

const text = readFileSync(process.argv[2], "utf8");
const errors = await new Validation.JsonStrictValidator(Spec.Version.v1dot6).validate(text);
if (errors !== null) {
    console.log(JSON.stringify(errors, null, 2));
    process.exit(1);
}
console.log(`${process.argv[2]}: a valid CycloneDX 1.6 document`);
