-- Rows indexed before the watcher learnt to skip junk folders and files; the patterns must match
-- the watcher's own lists. Their pages go with them through the foreign key.
delete from files
where rel_path ~ '(^|/)(node_modules|__pycache__|\.venv|\.cache|\.next|\.turbo|\.pytest_cache)/'
   or rel_path ~ '(^|/)(\.DS_Store|Thumbs\.db|desktop\.ini)$';
