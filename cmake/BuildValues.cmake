# Values fixed by the build. The addresses are neutral placeholders: nothing in the code depends on
# them, and a release build sets its own.
set(VELMORAN_APP_VERSION "1.2.0" CACHE STRING "Product version")
set(VELMORAN_DISTRIBUTION_CHANNEL "exe" CACHE STRING "Distribution channel: exe or store")
set(VELMORAN_PACKAGED OFF CACHE BOOL "Build the packaged, installed program (storage under the local application data)")
set(VELMORAN_PUBLISHER_WEBSITE "https://velmoran.invalid" CACHE STRING "The maker's web site")
set(VELMORAN_SUPPORT_EMAIL "support@velmoran.invalid" CACHE STRING "The support mail address")
set(VELMORAN_UPDATE_MANIFEST_URL "${VELMORAN_PUBLISHER_WEBSITE}/updates/velmoran/latest.json" CACHE STRING "Default update manifest address")
set(VELMORAN_EXE_UPDATE_PRODUCT_URL "${VELMORAN_PUBLISHER_WEBSITE}/velmoran" CACHE STRING "Product page of the exe channel")
set(VELMORAN_DONATE_URL "${VELMORAN_PUBLISHER_WEBSITE}/donate" CACHE STRING "Donation page")
set(VELMORAN_BUY_ME_A_COFFEE_URL "https://buymeacoffee.invalid/tavrun" CACHE STRING "Tip-jar page")
set(VELMORAN_SUPPORTERS_URL "${VELMORAN_PUBLISHER_WEBSITE}/supporters/Velmoran.json" CACHE STRING "Supporters list")
set(VELMORAN_SUPPORTERS_FALLBACK_URL "${VELMORAN_PUBLISHER_WEBSITE}/supporters/velmoran.json" CACHE STRING "Supporters list fall-back")
set(VELMORAN_PUBLISHER_X_URL "https://x.invalid/tavrun" CACHE STRING "The maker's social-network profile")
set(VELMORAN_PUBLISHER_X_HANDLE "@tavrun" CACHE STRING "The maker's handle on the social network, with its at sign")
set(VELMORAN_STORE_WEB_BASE "https://apps.microsoft.com" CACHE STRING "Web base of the store listing")
# Public scholarly registries and translation services (tests hand their own loopback addresses).
set(VELMORAN_CROSSREF_API_URL "https://api.crossref.org" CACHE STRING "Crossref REST API base address")
set(VELMORAN_OPENALEX_API_URL "https://api.openalex.org" CACHE STRING "OpenAlex API base address")
set(VELMORAN_DATACITE_API_URL "https://api.datacite.org" CACHE STRING "DataCite REST API base address")
set(VELMORAN_MYMEMORY_API_URL "https://api.mymemory.translated.net" CACHE STRING "MyMemory translation API base address")
set(VELMORAN_GOOGLE_TRANSLATE_URL "https://translate.googleapis.com" CACHE STRING "Public Google translation endpoint base address")
set(VELMORAN_LIBRETRANSLATE_URL "https://libretranslate.de" CACHE STRING "Public LibreTranslate instance base address")
# Where the semantic model files are downloaded from: the public model hub at the pinned revision,
# then the mirror at its own revision (tests hand their own loopback addresses).
set(VELMORAN_MODEL_HUB_URL "https://huggingface.co" CACHE STRING "Model hub base address")
set(VELMORAN_MODEL_MIRROR_URL "https://hf-mirror.com" CACHE STRING "Model mirror base address")
# The public pages of the two embedding models, opened by the model manager's licence button.
set(VELMORAN_E5_MODEL_PAGE_URL "https://models.velmoran.invalid/E5L_QINT8" CACHE STRING "Public page of the balanced embedding model")
set(VELMORAN_BGE_MODEL_PAGE_URL "https://models.velmoran.invalid/BGEM3_FP32" CACHE STRING "Public page of the maximum embedding model")
