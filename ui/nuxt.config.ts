import tailwindcss from '@tailwindcss/vite'

// Client-rendered single page, generated as static files into .output/public and
// embedded into the program. Nothing is fetched from the network at build or run time.
export default defineNuxtConfig({
  compatibilityDate: '2025-07-15',
  ssr: false,
  telemetry: false,
  devtools: { enabled: false },
  modules: ['@pinia/nuxt'],
  css: ['~/assets/css/main.css'],
  app: {
    baseURL: '/',
    buildAssetsDir: '/_nuxt/',
    head: {
      title: 'Tarnvale',
      htmlAttrs: { lang: 'en' },
      meta: [
        { charset: 'utf-8' },
        { name: 'viewport', content: 'width=device-width, initial-scale=1' },
      ],
      link: [{ rel: 'icon', href: '/favicon.ico' }],
    },
  },
  vite: {
    plugins: [tailwindcss()],
    build: { chunkSizeWarningLimit: 8192 },
  },
  nitro: {
    preset: 'static',
    prerender: { crawlLinks: false },
  },
  devServer: { port: 1420, host: '127.0.0.1' },
  typescript: { typeCheck: false },
})
