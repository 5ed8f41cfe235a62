
        WITH layer_stats AS (
            -- Use ST_EstimatedExtent for a fast approximation of the layer's bounding box.
            -- This is significantly more performant than ST_Extent on large tables.
            SELECT ST_EstimatedExtent('GIS"."PLOT', 'GEOMETRY') as bbox
        )
        SELECT
            -- Calculate the centroid of the estimated bbox and transform it to WGS84 (lat/lon)
            ST_Y(ST_Transform(ST_SetSRID(ST_Centroid(bbox), 3857), 4326)) as lat,
            ST_X(ST_Transform(ST_SetSRID(ST_Centroid(bbox), 3857), 4326)) as lon,
            
            -- Extract the coordinates of the estimated bounding box
            ST_XMin(bbox) as extent_minx,
            ST_YMin(bbox) as extent_miny,
            ST_XMax(bbox) as extent_maxx,
            ST_YMax(bbox) as extent_maxy
        FROM layer_stats
        -- Ensure we don't proceed if the extent could not be calculated
        WHERE bbox IS NOT NULL
    