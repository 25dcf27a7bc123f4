# Resizable hash tables: sizing, bulk insert/lookup/remove, growth and shrinking, walks, nested tables.
quarn_ktest(rhashtable SUITES rhashtable)
