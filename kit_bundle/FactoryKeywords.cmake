# The factory keywords of the kit, shared by the factory list and the images
# made for it. Each row: keyword|album identifier|deletable|visible|markable
set(QZ_FACTORY_KEYWORDS
  "Favorites|qz.album.favorites|0|1|1"
  "Family|qz.album.family|1|1|1"
  "Friends|qz.album.friends|1|1|1"
  "Vacation|qz.album.vacation|1|1|1"
  "Birthday|qz.album.birthday|1|1|1"
  "Holidays|qz.album.holidays|1|1|1"
  "Nature|qz.album.nature|1|1|1"
  "Pets|qz.album.pets|1|1|1"
  "Sports|qz.album.sports|1|1|1"
  "Travel|qz.album.travel|1|1|1"
  "Work|qz.album.work|1|1|1"
  "Archive|qz.album.archive|0|0|1"
  "Imported|qz.album.imported|0|0|0"
)
