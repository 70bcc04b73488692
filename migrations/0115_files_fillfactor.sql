-- Half of every page of files is left free when rows are written to it, so that rewriting a
-- row's unindexed columns (a push marking it synced, a commit or a pull changing its hash and
-- commit) puts the new version on the same page as the old: such a version adds no entry to
-- either index and needs no check of the unique keys against every older version of the row. A
-- push or pull of a whole project rewrites every row of each page in one transaction, so each
-- page needs room for a second version of all its rows. Pages filled before keep their rows
-- packed until updates move them.
alter table files set (fillfactor = 50);
