// Drops every URL from package-lock.json (funding links; resolved ones are
// never written, see .npmrc), so the committed lock names no host. Run after
// npm install; npm ci does not need them.
import { readFileSync, writeFileSync } from 'node:fs';

const path = new URL('./package-lock.json', import.meta.url);
const lock = JSON.parse(readFileSync(path, 'utf8'));
for (const pkg of Object.values(lock.packages || {})) {
  delete pkg.funding;
  delete pkg.resolved;
}
const text = JSON.stringify(lock, null, 2) + '\n';
if (/[a-z]+:\/\//i.test(text)) {
  console.error('package-lock.json still holds a URL');
  process.exit(1);
}
writeFileSync(path, text);
