// Validates CycloneDX 1.6 JSON documents with the CycloneDX project's own
// strict JSON validator (@cyclonedx/cyclonedx-library's JsonStrictValidator,
// which also refuses properties that the schema does not name). Exits 1,
// naming each document and what is wrong with it, if any fails.
//
//   node packaging/sbom-validator/validate.mjs FILE.cdx.json...
import { readFile } from 'node:fs/promises'
import { Spec, Validation } from '@cyclonedx/cyclonedx-library'

const validator = new Validation.JsonStrictValidator(Spec.Version.v1dot6)
let failed = false
for (const file of process.argv.slice(2)) {
  const errors = await validator.validate(await readFile(file, 'utf8'))
  if (errors === null) {
    console.log(`${file}: valid CycloneDX 1.6`)
  } else {
    console.error(`${file}: not valid CycloneDX 1.6: ${JSON.stringify(errors)}`)
    failed = true
  }
}
if (process.argv.length < 3) {
  console.error('usage: node packaging/sbom-validator/validate.mjs FILE.cdx.json...')
  failed = true
}
process.exit(failed ? 1 : 0)
