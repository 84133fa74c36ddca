// Validates CycloneDX 1.6 JSON documents with the CycloneDX project's own
// strict validator (@cyclonedx/cyclonedx-library's JsonStrictValidator, which
// also refuses properties that the schema does not name). That validator
// takes its own version's schema whatever specVersion a document gives, and
// holds a purl to being a string: so a document must also give specVersion
// 1.6, and each purl must parse (packageurl-js, the purl project's parser).
// Exits 1, naming each document and what is wrong with it, if any fails.
//
//   node packaging/sbom-validator/validate.mjs FILE.cdx.json...
import { readFile } from 'node:fs/promises'
import { Spec, Validation } from '@cyclonedx/cyclonedx-library'
import { PackageURL } from 'packageurl-js'

// The problems with every purl in value, found at any depth.
const purlProblems = (value, path = '') => value === null || typeof value !== 'object'
  ? []
  : Object.entries(value).flatMap(([key, item]) => {
    if (key !== 'purl') return purlProblems(item, `${path}/${key}`)
    try {
      PackageURL.fromString(item)
      return []
    } catch (error) {
      return [`${path}/purl ${JSON.stringify(item)}: ${error.message}`]
    }
  })

const validator = new Validation.JsonStrictValidator(Spec.Version.v1dot6)
let failed = process.argv.length < 3
if (failed) console.error('usage: node packaging/sbom-validator/validate.mjs FILE.cdx.json...')
for (const file of process.argv.slice(2)) {
  const text = await readFile(file, 'utf8')
  const errors = await validator.validate(text)
  const document = errors === null ? JSON.parse(text) : null
  const problems = errors !== null
    ? [JSON.stringify(errors)]
    : [...(document.specVersion === '1.6' ? [] : [`specVersion is ${JSON.stringify(document.specVersion)}, not "1.6"`]),
        ...purlProblems(document)]
  if (problems.length === 0) {
    console.log(`${file}: valid CycloneDX 1.6`)
  } else {
    console.error(`${file}: not valid CycloneDX 1.6: ${problems.join('; ')}`)
    failed = true
  }
}
process.exit(failed ? 1 : 0)
