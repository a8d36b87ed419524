// Every page path serves the same document: make 200.html and 404.html byte copies of index.html.
import { copyFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

const out = join(dirname(fileURLToPath(import.meta.url)), '..', '.output', 'public')
for (const name of ['200.html', '404.html']) copyFileSync(join(out, 'index.html'), join(out, name))
