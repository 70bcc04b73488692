alter table records add column if not exists title text;
