alter table pages add column if not exists type text;
