// Validates CycloneDX 1.6 JSON documents with the CycloneDX project's own
// strict JSON validator (@cyclonedx/cyclonedx-library's JsonStrictValidator,
// which also refuses properties that the schema does not name). That
// validator takes the schema of the version it is made for whatever
// specVersion a document gives, and holds a purl to no more than being a
// string: so a document must also give specVersion 1.6, and each of its
// purls must parse as one (packageurl-js, the purl project's own parser).
// Exits 1, naming each document and what is wrong with it, if any fails.
//
//   node packaging/sbom-validator/validate.mjs FILE.cdx.json...
import { readFile } from 'node:fs/promises'
import { Spec, Validation } from '@cyclonedx/cyclonedx-library'
import { PackageURL } from 'packageurl-js'

// The problems with every purl in value, found at any depth.
function purlProblems (value, path = '') {
  if (value === null || typeof value !== 'object') return []
  return Object.entries(value).flatMap(([key, item]) => {
    if (key === 'purl') {
      try {
        PackageURL.fromString(item)
        return []
      } catch (error) {
        return [`${path}/purl ${JSON.stringify(item)}: ${error.message}`]
      }
    }
    return purlProblems(item, `${path}/${key}`)
  })
}

const validator = new Validation.JsonStrictValidator(Spec.Version.v1dot6)
let failed = false
for (const file of process.argv.slice(2)) {
  const text = await readFile(file, 'utf8')
  const errors = await validator.validate(text)
  const problems = errors === null ? [] : [JSON.stringify(errors)]
  if (errors === null) {
    const document = JSON.parse(text)
    if (document.specVersion !== '1.6') {
      problems.push(`specVersion is ${JSON.stringify(document.specVersion)}, not "1.6"`)
    }
    problems.push(...purlProblems(document))
  }
  if (problems.length === 0) {
    console.log(`${file}: valid CycloneDX 1.6`)
  } else {
    console.error(`${file}: not valid CycloneDX 1.6: ${problems.join('; ')}`)
    failed = true
  }
}
if (process.argv.length < 3) {
  console.error('usage: node packaging/sbom-validator/validate.mjs FILE.cdx.json...')
  failed = true
}
process.exit(failed ? 1 : 0)
